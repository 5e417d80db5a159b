// Where a file of a server folder is asked for.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// The server's base URL (from the server setting) and the encoded path of the folder's
// file. Empty where the setting names no server.
std::string ServerFileUrl(const std::u16string& server, const std::u16string& serverFolder, std::u16string_view fileName);

}  // namespace engine
