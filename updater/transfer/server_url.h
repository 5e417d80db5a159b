// Addresses on the update server: the server setting (a host, host:port, or a URL
// with its scheme) joined with an object path whose bytes are percent-encoded, so
// that no name can change what the request asks for.
#pragma once

#include <string>
#include <string_view>

// "http://host[:port]" or the given "http(s)://..." without a trailing slash.
std::string ServerBaseUrl(std::string_view server);

// Every byte but letters, digits, "-._~" and "/" is written as %XX.
std::string EncodeObjectPath(std::string_view path);

// Whether a URL's scheme is https, compared as URLs compare it, ignoring case.
bool IsHttpsUrl(std::string_view url);
