/*
 * Checks how command-line arguments and environment variables become one settings value. Tests go
 * through Parse, which hands platform::ParseArguments an argument list and a lookup over a map, so
 * the real process environment plays no part. The result carries the settings, the arguments left
 * over for the command line, a help flag and an error text that is empty on success. Options are
 * read from the front and override the environment. The last test covers turning leftover
 * arguments back into one string.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The lookup answers null for a name that is not in the map, so an unset variable stays distinct
// from one set to an empty text. The pointers it returns point into env, which lives only until
// Parse returns.
platform::ParsedArguments Parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return platform::ParseArguments(args, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Settings, EnvironmentGivesEveryValue) {
  const platform::ParsedArguments p = Parse({"-app=Viewer"}, {{"UPDATER_DEVICE_ROOT", "/dev1"},
                                                              {"UPDATER_SERVER", "http://h:81"},
                                                              {"UPDATER_REBOOT_COMMAND", "reboot"},
                                                              {"UPDATER_UI", "console"},
                                                              {"UPDATER_UNATTENDED", "1"},
                                                              {"UPDATER_QUIET", "1"}});
  EXPECT_EQ(p.settings.deviceRoot, "/dev1");
  EXPECT_EQ(p.settings.server, "http://h:81");
  EXPECT_EQ(p.settings.rebootCommand, "reboot");
  EXPECT_TRUE(p.settings.console);
  EXPECT_TRUE(p.settings.unattended);
  EXPECT_TRUE(p.settings.quiet);
  EXPECT_EQ(p.remaining, std::vector<std::string>{"-app=Viewer"});
  EXPECT_TRUE(p.error.empty());
}

TEST(Settings, LeadingOptionsWinAndAreRemoved) {
  const platform::ParsedArguments p =
      Parse({"--device-root", "/opt", "--server=srv:8080", "--console", "--yes", "--quiet", "-app=X", "--yes"},
            {{"UPDATER_DEVICE_ROOT", "/env"}, {"UPDATER_UI", "qt"}});
  EXPECT_EQ(p.settings.deviceRoot, "/opt");
  EXPECT_EQ(p.settings.server, "srv:8080");
  EXPECT_TRUE(p.settings.console);
  EXPECT_TRUE(p.settings.unattended);
  EXPECT_TRUE(p.settings.quiet);
  // Options end at the first other argument; what follows belongs to the command line.
  EXPECT_EQ(p.remaining, (std::vector<std::string>{"-app=X", "--yes"}));
}

TEST(Settings, MistakesAreReported) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  // Each value option here stands last, with nothing after it to take as its value. The check
  // looks for the text anywhere in the error, so wording around it may change.
  const Case cases[] = {
      {{"--device-root"}, "--device-root needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--server"}, "--server needs a value"},
  };
  for (const Case& c : cases) EXPECT_NE(Parse(c.args).error.find(c.expected), std::string::npos) << c.expected;
  EXPECT_TRUE(Parse({"--help"}).help);
  EXPECT_NE(platform::SettingsHelp().find("UPDATER_DEVICE_ROOT"), std::string::npos);
}

// The rate cap: from the environment or the option (which wins), in bytes per second,
// KiB or MiB; anything else is a mistake reported, never a cap of some other size.
TEST(Settings, TheRateCap) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // UPDATER_MAX_RATE, or null
    std::int64_t rate;
    bool mistake;
  };
  // K shifts by 10 bits and M by 20: 200K is 204800 and 2M is 2097152. The row with 0 against 300
  // shows that an explicit 0 still overrides the environment.
  const Case cases[] = {
      {{}, nullptr, 0, false},
      {{}, "50000", 50000, false},
      {{"--max-rate", "200K"}, nullptr, 200 << 10, false},
      {{"--max-rate=2M"}, "1", 2 << 20, false},
      {{"--max-rate", "0"}, "300", 0, false},
      {{"--max-rate", "1.5M"}, nullptr, 0, true},
      {{"--max-rate", "-5"}, nullptr, 0, true},
      {{"--max-rate", "K"}, nullptr, 0, true},
      {{"--max-rate"}, nullptr, 0, true},
      {{}, "fast", 0, true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.env) env["UPDATER_MAX_RATE"] = c.env;
    const platform::ParsedArguments p = Parse(c.args, env);
    const std::string row = (c.args.empty() ? std::string() : c.args.back()) + " / " + (c.env ? c.env : "-");
    // A row marked as a mistake checks only that an error was given; its rate column is not
    // compared.
    EXPECT_EQ(!p.error.empty(), c.mistake) << row << ": " << p.error;
    if (!c.mistake) {
      EXPECT_EQ(p.settings.maxBytesPerSecond, c.rate) << row;
    }
  }
  EXPECT_NE(platform::SettingsHelp().find("--max-rate"), std::string::npos);
}

TEST(Settings, CommandLineJoinsWithSingleSpaces) {
  // Joining adds no quotes, so the space inside the path looks like a separator in the result.
  EXPECT_EQ(platform::JoinCommandLine({"-app=Viewer", "-path=\\Program Files\\Viewer"}),
            "-app=Viewer -path=\\Program Files\\Viewer");
  EXPECT_EQ(platform::JoinCommandLine({}), "");
}

}  // namespace
