// libcurl, loaded on its first use instead of when the program starts.
//
// Linked the usual way, libcurl and what it brings along (GnuTLS through RTMP, LDAP, SSH, SASL, p11-kit)
// add some 7,700 symbol bindings to the program's start, about 10 ms before `main`, all of it ahead of the
// panel's first paint. So the program does not link libcurl: it calls the curl API as usual, through the
// definitions in on_demand.cpp, which open the library on the first call and forward to it.
//
// The library is the one the build found (its soname). When it can't be opened, every call fails the way
// libcurl reports a failure (null handles, CURLE_FAILED_INIT and the like), and `curl_easy_strerror` says
// why.
#pragma once

#include <expected>
#include <string>

namespace ombrel::core::curl {

// Opens libcurl on a thread of its own, so that the first call finds it open. Called early in the start,
// after the program knows it stays.
void open_in_background();

// Opens a libcurl by soname and checks that it has every function the program calls; the error names
// the library or the missing function. For tests: the program's own library is opened on first use.
std::expected<void, std::string> try_open(const char* soname);

}  // namespace ombrel::core::curl
