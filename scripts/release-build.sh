# Sourced by the benchmark scripts, which run the release build: `release_build TARGET...` configures it
# and builds the targets, with the tools' environment where there is one.
release_build() {
  # shellcheck disable=SC1091
  if [[ -f /work/tools/env.sh ]]; then source /work/tools/env.sh; fi
  cmake --preset release >/dev/null
  cmake --build --preset release --target "$@"
}
