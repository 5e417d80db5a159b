/*
 * Failure nests the detail as a cause of the same kind, so DetailOf finds it there while ShownText
 * reads only the outer message; an empty detail adds no cause.
 */
#include "updater/engine/engine_error.h"

#include "platform/text.h"

namespace engine {

platform::Error Failure(platform::ErrorKind kind, std::u16string_view shown, std::string detail) {
  platform::Error error(kind, platform::Narrow(shown));
  if (!detail.empty()) error.CausedBy(platform::Error(kind, std::move(detail)));
  return error;
}

std::u16string DetailOf(const platform::Error& error) {
  return error.cause() ? platform::Widen(error.cause()->Describe()) : std::u16string();
}

std::u16string ShownText(const platform::Error& error) { return platform::Widen(error.message()); }

}  // namespace engine
