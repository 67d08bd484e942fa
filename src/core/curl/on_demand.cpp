// The curl API the program calls, forwarded to libcurl opened on the first call (see on_demand.hpp).
#include "core/curl/on_demand.hpp"

// The definitions below are the functions themselves, not calls that curl's type checks could wrap.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <thread>

#ifndef OMBREL_LIBCURL_SONAME
#error "the build names the libcurl to open (OMBREL_LIBCURL_SONAME)"
#endif

namespace ombrel::core::curl {
namespace {

// Every curl function the program calls. A function added to the program's calls goes here and gets its
// forwarding definition below; the link fails until it has one.
// clang-format off
#define OMBREL_CURL_FUNCTIONS(X)                                                                           \
  X(curl_global_init) X(curl_version_info)                                                                 \
  X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_reset) X(curl_easy_cleanup)       \
  X(curl_easy_strerror)                                                                                     \
  X(curl_multi_init) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform)             \
  X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_timeout) X(curl_multi_info_read)                     \
  X(curl_multi_cleanup) X(curl_multi_strerror)                                                              \
  X(curl_url) X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_free)                              \
  X(curl_slist_append) X(curl_slist_free_all)
// clang-format on

struct Library {
// Each field has the name and exact pointer type of the global curl function it stands for, so the
// forwarders below are type-checked against curl's header.
#define OMBREL_CURL_FIELD(name) decltype(&::name) name = nullptr;
  OMBREL_CURL_FUNCTIONS(OMBREL_CURL_FIELD)
#undef OMBREL_CURL_FIELD
  bool open = false;
  // Set only when opening failed; the strerror forwarders return a pointer into it.
  std::string error;
};

// Opens the library and resolves the listed functions in order, stopping at the first one missing.
// The result is usable only if `open` is true; otherwise `error` says what failed.
Library open_library(const char* soname) {
  Library library;
  // Kept open for the life of the process, like a linked library.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, which must not be appended to a string.
    const char* why = dlerror();
    library.error = std::string("could not open ") + soname + ": " + (why ? why : "unknown error");
    return library;
  }
// Looks up one function by its own name and returns from open_library if it is absent. Closing the
// handle may leave pointers found earlier dangling, so callers must test `open` rather than a
// single field.
#define OMBREL_CURL_LOOKUP(name)                                            \
  library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (library.name == nullptr) {                                            \
    library.error = std::string(soname) + " has no " #name;                 \
    dlclose(handle);                                                        \
    return library;                                                         \
  }
  OMBREL_CURL_FUNCTIONS(OMBREL_CURL_LOOKUP)
#undef OMBREL_CURL_LOOKUP
  library.open = true;
  // `open` becomes true only after the whole list has resolved, so the forwarders need just that
  // one test.
  return library;
}

// Never destroyed: a thread still opening it may outlive the static destructors at exit.
const Library& library() {
  // The language runs this initialization once, and threads arriving meanwhile wait for it. A
  // failed result is kept as well, so opening isn't retried.
  static const Library* const opened = new Library(open_library(OMBREL_LIBCURL_SONAME));
  return *opened;
}

}  // namespace

// The thread only triggers the shared initialization. A curl call made before it finishes blocks
// until the library is open, instead of opening it a second time.
void open_in_background() {
  std::thread([] { (void)library(); }).detach();
}

// Works on a Library of its own and leaves the shared one alone, so trying another soname doesn't
// change what the forwarders use.
std::expected<void, std::string> try_open(const char* soname) {
  Library library = open_library(soname);
  if (!library.open) return std::unexpected(std::move(library.error));
  return {};
}

}  // namespace ombrel::core::curl

using ombrel::core::curl::library;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& lib = library();
  // If the library didn't open, the caller sees an ordinary curl initialization failure and can
  // ask curl_easy_strerror for the reason.
  return lib.open ? lib.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& lib = library();
  return lib.open ? lib.curl_easy_init() : nullptr;
}

// The one argument's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& lib = library();
  // Returns before va_start, so no va_list is left without its va_end.
  if (!lib.open) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  // Option numbers are grouped by type in steps of 10000, so the ascending tests pick the first
  // range that fits: CURLOPT_TIMEOUT (13) is a long, CURLOPT_URL (10002) a data pointer. Variadic
  // arguments aren't converted to the expected type, so callers must pass a real long here, not an
  // int.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = lib.curl_easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = lib.curl_easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Callbacks start at 20000, such as CURLOPT_WRITEFUNCTION (20011). They pass through as a
    // generic function pointer, and libcurl restores the callback's own type.
    result = lib.curl_easy_setopt(handle, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // From 30000 the value is a curl_off_t, which can be wider than long, as for
    // CURLOPT_POSTFIELDSIZE_LARGE (30120).
    result = lib.curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    // Blob options, from 40000, pass a pointer to a curl_blob struct.
    result = lib.curl_easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// Every kind of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& lib = library();
  if (!lib.open) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  // The target may be a long, a char pointer or another type; only its address is forwarded, and
  // libcurl picks the type from `info`.
  const CURLcode result = lib.curl_easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

void curl_easy_reset(CURL* handle) {
  // With no library open, no handle can have come from these forwarders, so there is nothing to
  // reset.
  if (const auto& lib = library(); lib.open) lib.curl_easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto& lib = library(); lib.open) lib.curl_easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& lib = library();
  // Without the library, any code yields the opening error. The pointer stays valid because the
  // shared Library is never destroyed.
  return lib.open ? lib.curl_easy_strerror(code) : lib.error.c_str();
}

CURLM* curl_multi_init() {
  const auto& lib = library();
  return lib.open ? lib.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const auto& lib = library();
  // The multi functions have no initialization error to return, so they report a bad handle, which
  // fits the null that curl_multi_init gave.
  return lib.open ? lib.curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const auto& lib = library();
  return lib.open ? lib.curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto& lib = library();
  // On the failure path `running` isn't written, so check the result before reading it.
  return lib.open ? lib.curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_count, int timeout_ms,
                          int* ready) {
  const auto& lib = library();
  // On the failure path this returns at once rather than waiting up to `timeout_ms`; a loop must
  // stop on the error instead of counting on the delay.
  return lib.open ? lib.curl_multi_poll(multi, extra_fds, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto& lib = library();
  return lib.open ? lib.curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  const auto& lib = library();
  // `milliseconds` is left untouched if the library didn't open.
  return lib.open ? lib.curl_multi_timeout(multi, milliseconds) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const auto& lib = library();
  // Null also means that no message is queued, so a drain loop simply ends; `queued` isn't written
  // in that case.
  return lib.open ? lib.curl_multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto& lib = library();
  return lib.open ? lib.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  const auto& lib = library();
  return lib.open ? lib.curl_multi_strerror(code) : lib.error.c_str();
}

CURLU* curl_url() {
  const auto& lib = library();
  return lib.open ? lib.curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  const auto& lib = library();
  return lib.open ? lib.curl_url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  const auto& lib = library();
  // On success the caller owns the string in `content` and releases it with curl_free; without the
  // library `content` isn't written.
  return lib.open ? lib.curl_url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto& lib = library(); lib.open) lib.curl_url_cleanup(url);
}

void curl_free(void* pointer) {
  // Memory that libcurl allocated has to go back to the same library's allocator, hence the
  // forward instead of a plain free.
  if (const auto& lib = library(); lib.open) lib.curl_free(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& lib = library();
  // Null means the append failed and the old list is unchanged, so keep the old pointer until the
  // result has been checked.
  return lib.open ? lib.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto& lib = library(); lib.open) lib.curl_slist_free_all(list);
}

curl_version_info_data* curl_version_info(CURLversion version) {
  const auto& lib = library();
  // Null if the library didn't open, so check before reading a field.
  return lib.open ? lib.curl_version_info(version) : nullptr;
}

}  // extern "C"
