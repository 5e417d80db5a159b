// Text on the device is 8-bit: each byte of a data file or a name widens to one
// 16-bit code unit of the same value, and narrowing keeps the low byte, so bytes
// round-trip exactly (UTF-8 included).
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string Widen(std::string_view bytes);
// The low 8 bits of every code unit.
std::string Narrow(std::u16string_view text);

// Lower-casing touches A to Z only; every other unit stays as it is.
char16_t AsciiLower(char16_t c);
char AsciiLower(char c);
void AsciiLowerInPlace(std::u16string& text);
std::u16string AsciiLowered(std::u16string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Text for a person: the narrowed bytes when they are valid UTF-8, else each
// byte read as Latin-1.
std::string ToDisplayUtf8(std::u16string_view text);
bool IsValidUtf8(std::string_view bytes);

}  // namespace platform
