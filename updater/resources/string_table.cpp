/*
 * Maps numeric ids to the client's texts and fills the placeholders in them. A caller takes a
 * template from Load and, where it contains "%s", passes it with the values to FillMessage, which
 * builds a new string. The server address is the one text not fixed in the switch: the constructor
 * settles it once and Load only reads it.
 */
#include "updater/resources/string_table.h"

#include "platform/text.h"

#ifndef UPDATER_DEFAULT_SERVER
// Applies only where the build defines no UPDATER_DEFAULT_SERVER of its own; a replacement has to
// be a narrow string, since the constructor widens it.
#define UPDATER_DEFAULT_SERVER "localhost"
#endif

// The default is used only when no server was passed at all; an empty string counts as given and
// stays empty.
StringTable::StringTable(std::optional<std::string> server)
    : server_(platform::Widen(server.value_or(UPDATER_DEFAULT_SERVER))) {}

// An id without a case yields an empty string, not an error, so a new StringId needs its case here
// or its message shows as nothing.
std::u16string StringTable::Load(int id) const {
  switch (id) {
    case IDS_TOOLTIP: return u"?";
    case IDS_SERVER: return server_;
    case IDS_SERVER_PATH: return u"/auto_update/";
    case IDS_UPDATER_VERSION: return u"0.01";
    case IDS_ERR_NO_INTERNET: return u"Error, can not connect to Internet.";
    case IDS_ERR_NO_SERVER: return u"Error, can not connect to Server.";
    case IDS_ERR_NO_REQUEST: return u"Error, can not create request.";
    case IDS_ERR_FILE_NOT_FOUND: return u"Error, file on server not found.";
    case IDS_UPDATED: return u"Application was successfully updated.";
    case IDS_NOT_UPDATED: return u"Application was not updated.";
    case IDS_ERR_VERSION_FILE: return u"Error, file %s version.info not found.";
    case IDS_UPDATED_RESET:
      return u"Application was successfully updated.\nPlease perform a Soft-Reset to activate the changes.";
    case IDS_COLUMN_NAME: return u"Name";
    case IDS_COLUMN_SIZE: return u"Size";
    case IDS_UPDATER_PRODUCT: return u"DI2003_vudazid_Ode_300";
    case IDS_CHECKING: return u"Checking for new %s version.";
    // Two placeholders need two arguments, even when both are the same product name; with one, the
    // second "%s" stays in the text.
    case IDS_FOUND_UPDATER: return u"Found new %s version. Preparing update to new %s version.";
    case IDS_NEED_NEW_UPDATER: return u"Error, you need a new version of the Updater. Please try again.";
    case IDS_ERR_NOT_INSTALLED: return u"Error, some files could not be installed.";
    case IDS_ERR_WAITS_FOR_RESET:
      return u"Error, %s waits for a Soft-Reset.\nPlease perform a Soft-Reset first, then update again.";
    case IDS_ERR_REFUSED_FILE: return u"Error, update refused: %s %s.";
    case IDS_ERR_LOCAL_WRITE: return u"Error, %s could not be written on the device.";
    case IDS_ERR_NETWORK: return u"Error, the network connection failed while downloading %s.";
    case IDS_UNVERIFIED: return u"Updates are not verified: the updater's folder holds no update.pub.";
    case IDS_RESET_PENDING: return u"An installation is staged and waits for a reset of the device.";
    case IDS_ERR_SERVER_BUSY:
      return u"The update server asked to be left alone until %s. Nothing was changed; please try again then.";
    case IDS_ROLLED_BACK: return u"Application was rolled back to the files it had before its last update.";
    case IDS_ROLLED_BACK_RESET:
      return u"Application was rolled back to the files it had before its last update.\nPlease perform a Soft-Reset to "
             u"activate the changes.";
    case IDS_ERR_NOTHING_KEPT: return u"Error, no update of %s is kept to roll back.";
    case IDS_ERR_NOT_ROLLED_BACK: return u"Error, %s was not rolled back. Nothing was lost; please try again.";
    case IDS_VERIFIED: return u"Every installed file of %s is as its last accepted manifest lists it.";
    case IDS_ERR_FILE_DIFFERS: return u"Error, %s differs from the last accepted manifest.";
    case IDS_ERR_NO_MANIFEST_KEPT: return u"Error, no accepted manifest of %s is kept to verify against.";
    default: return {};
  }
}

// Makes one pass over the template and never rescans inserted text: "%s %s." with "a" and "%s"
// gives "a %s.". Arguments left over are ignored, and placeholders left over are copied as they
// stand.
std::u16string FillMessage(std::u16string_view message, std::initializer_list<std::u16string_view> arguments) {
  std::u16string out;
  auto next = arguments.begin();
  for (size_t i = 0; i < message.size(); ++i) {
    // The length test comes before the look at the next character, so a "%" at the very end is
    // copied as plain text.
    if (message[i] == u'%' && i + 1 < message.size() && message[i + 1] == u's' && next != arguments.end()) {
      out += *next++;
      ++i;
    } else {
      out += message[i];
    }
  }
  return out;
}
