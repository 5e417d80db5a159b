// Channels: a channel is a publication of a product for the devices that follow it (for
// example "beta", ahead of the default one). Channel NAME of product PRODUCT is served
// from the server folder "PRODUCT~NAME", beside the product's own "PRODUCT", and is in
// every way a publication of its own: its manifest names that folder as its product, its
// serials and kept publications are its own, and the publisher writes, halts, resumes and
// rolls it back as it does the product's. A client of the original format never asks for it.
#pragma once

#include <string>
#include <string_view>

namespace formats {

inline constexpr char kChannelSeparator = '~';

// 1 to 32 characters of lower-case ASCII letters, digits, "-", "_" and ".", beginning
// with a letter or a digit: a name that stays one path segment of a URL as it is.
bool IsChannelName(std::string_view name);

// "PRODUCT~NAME": the server folder of a product's channel.
std::string ChannelServerName(std::string_view product, std::string_view channel);
std::u16string ChannelServerName(std::u16string_view product, std::u16string_view channel);

// What a person is told of a name that is not a channel's.
inline constexpr std::string_view kChannelNameRule =
    "1 to 32 lower-case letters, digits, \"-\", \"_\" or \".\", beginning with a letter or a digit";

}  // namespace formats
