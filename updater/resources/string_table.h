// The client's string table: its settings and every message it shows, by id.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

enum StringId {
  IDS_TOOLTIP = 65002,
  IDS_SERVER = 65008,
  IDS_SERVER_PATH = 65009,
  IDS_UPDATER_VERSION = 65010,
  IDS_ERR_NO_INTERNET = 65012,
  IDS_ERR_NO_SERVER = 65013,
  IDS_ERR_NO_REQUEST = 65014,
  IDS_ERR_FILE_NOT_FOUND = 65015,
  IDS_UPDATED = 65016,
  IDS_NOT_UPDATED = 65017,
  IDS_ERR_VERSION_FILE = 65018,
  IDS_UPDATED_RESET = 65019,
  IDS_COLUMN_NAME = 65020,
  IDS_COLUMN_SIZE = 65021,
  IDS_UPDATER_PRODUCT = 65022,
  IDS_CHECKING = 65023,
  IDS_FOUND_UPDATER = 65024,
  IDS_NEED_NEW_UPDATER = 65025,
  IDS_ERR_NOT_INSTALLED = 65026,
  IDS_ERR_WAITS_FOR_RESET = 65027,
  IDS_ERR_REFUSED_FILE = 65028,
  IDS_ERR_LOCAL_WRITE = 65029,
  IDS_ERR_NETWORK = 65030,
  IDS_UNVERIFIED = 65031,  // the main screen's notice of a run without update.pub
  IDS_RESET_PENDING = 65032,  // the result of a check that found a staged installation waiting
  IDS_ERR_SERVER_BUSY = 65033,  // the server asked to be left alone for longer than the run waits
  // The way back on the device (--rollback) and the check of what is installed (--verify, --repair).
  IDS_ROLLED_BACK = 65040,
  IDS_ROLLED_BACK_RESET = 65041,
  IDS_ERR_NOTHING_KEPT = 65042,
  IDS_ERR_NOT_ROLLED_BACK = 65043,
  IDS_VERIFIED = 65044,
  IDS_ERR_FILE_DIFFERS = 65045,
  IDS_ERR_NO_MANIFEST_KEPT = 65046,
};

class StringTable {
 public:
  // `server` replaces the built-in update server (string 65008) when given.
  explicit StringTable(std::optional<std::string> server = std::nullopt);

  // The string of an id; empty for an id the table does not hold.
  std::u16string Load(int id) const;

 private:
  std::u16string server_;
};

// Fills each "%s" of a message template, in order, with the arguments; no other
// sequence is interpreted, so a value can never act as a format.
std::u16string FillMessage(std::u16string_view message, std::initializer_list<std::u16string_view> arguments);
