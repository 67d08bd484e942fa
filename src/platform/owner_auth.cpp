/*
 * Maps each owner-check outcome to a fixed lowercase text; a value outside the enum falls past the
 * switch and also reads as "unavailable".
 */
#include "platform/owner_auth.hpp"

namespace ombrel::platform {

std::string_view outcome_name(OwnerAuthOutcome outcome) {
  switch (outcome) {
    case OwnerAuthOutcome::Approved:
      return "approved";
    case OwnerAuthOutcome::Failed:
      return "failed";
    case OwnerAuthOutcome::Refused:
      return "refused";
    case OwnerAuthOutcome::TimedOut:
      return "timed out";
    case OwnerAuthOutcome::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

}  // namespace ombrel::platform
