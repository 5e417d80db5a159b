/*
 * Joins the server's base URL to the encoded folder and file name; serverFolder must bring its own
 * trailing separator, as none is added.
 */
#include "updater/engine/server_file_url.h"

#include "platform/text.h"
#include "updater/transfer/server_url.h"

namespace engine {

std::string ServerFileUrl(const std::u16string& server, const std::u16string& serverFolder, std::u16string_view fileName) {
  const std::string base = ServerBaseUrl(platform::Narrow(server));
  if (base.empty()) return {};
  return base + EncodeObjectPath(platform::Narrow(serverFolder + std::u16string(fileName)));
}

}  // namespace engine
