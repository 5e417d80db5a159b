// The manual pages and the programs' --help say the same: every exit status with the
// same meaning, and the same options. The pages are read as roff, the help as text.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using Statuses = std::map<int, std::string>;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// A roff line as it reads: escapes resolved, a font macro's words joined as it joins them.
std::string Plain(const std::string& line) {
  std::string text = line;
  if (text.starts_with(".")) {
    const size_t space = text.find(' ');
    const std::string macro = text.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    text = space == std::string::npos ? "" : text.substr(space + 1);
    if (macro.size() == 2) {  // .BR, .BI, .IR, .RB: words alternate fonts, without blanks between them
      std::string joined;
      bool quoted = false;
      for (char c : text) {
        if (c == '"') quoted = !quoted;
        else if (c != ' ' || quoted) joined += c;
      }
      text = joined;
    } else if (macro != "B" && macro != "I") {
      text.clear();
    }
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == '-') out += '-';
    else if (next == 'e') out += '\\';
    else if (next == 'f' && i + 1 < text.size()) ++i;  // a font change
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a section, up to the next.
std::vector<std::string> Section(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& line : Lines(page)) {
    if (line.starts_with(".SH ")) {
      inside = line == ".SH " + name;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// Each block of the exit statuses (blocks are parted by .PP): status, meaning.
std::vector<Statuses> PageStatuses(const std::string& page) {
  std::vector<Statuses> blocks(1);
  int current = -1;
  bool tagNext = false;
  for (const std::string& line : Section(page, "EXIT STATUS")) {
    if (line == ".PP") {
      if (!blocks.back().empty()) blocks.emplace_back();
      current = -1;
    } else if (line == ".TP") {
      tagNext = true;
    } else if (tagNext) {
      current = std::stoi(Plain(line));
      blocks.back()[current];
      tagNext = false;
    } else if (current >= 0) {
      std::string& meaning = blocks.back()[current];
      meaning += (meaning.empty() ? "" : " ") + Plain(line);
    }
  }
  for (Statuses& block : blocks)
    for (auto& [status, meaning] : block) meaning = Trimmed(meaning);
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// The statuses of a program's --help: "  N  meaning", continued on indented lines.
Statuses HelpStatuses(const std::string& help) {
  Statuses statuses;
  const std::regex entry(R"(^\s+(\d+)  (.*)$)");
  bool inside = false;
  int current = -1;
  for (const std::string& line : Lines(help)) {
    if (line.starts_with("Exit status")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    std::smatch match;
    if (std::regex_match(line, match, entry)) {
      current = std::stoi(match[1]);
      statuses[current] = match[2];
    } else if (current >= 0 && line.starts_with("  ")) {
      statuses[current] += " " + Trimmed(line);
    } else {
      break;
    }
  }
  for (auto& [status, meaning] : statuses) meaning = Trimmed(meaning);
  return statuses;
}

std::set<std::string> Options(const std::string& text) {
  std::set<std::string> options;
  const std::regex option(R"((^|[^-\w])(--[a-z][a-z-]*))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    options.insert((*it)[2]);
  return options;
}

// The options a page describes: the tags of its OPTIONS section.
std::set<std::string> PageOptions(const std::string& page) {
  std::string tags;
  bool tagNext = false;
  for (const std::string& line : Section(page, "OPTIONS")) {
    if (line == ".TP") {
      tagNext = true;
    } else if (tagNext) {
      tags += Plain(line) + "\n";
      tagNext = false;
    }
  }
  return Options(tags);
}

std::string Help(const char* program) {
  const ProgramRun run = RunProgram(program, {"--help"});
  EXPECT_EQ(run.status, 0) << program;
  return run.output;
}

const std::string kManDir = MAN_DIR;

TEST(ManualPages, TheClientsStatusesAndOptionsAreThoseOfItsHelp) {
  const std::string page = ReadFile(kManDir + "/updater.7");
  const std::string help = Help(UPDATER_EXE);
  const std::vector<Statuses> blocks = PageStatuses(page);
  ASSERT_EQ(blocks.size(), 2u) << "updater.exe's statuses, then copy.exe's";
  EXPECT_EQ(blocks[0], HelpStatuses(help));
  EXPECT_EQ(blocks[1], HelpStatuses(Help(COPY_EXE)));
  EXPECT_EQ(PageOptions(page), Options(help));
}

TEST(ManualPages, TheDeviceToolsStatusesAndOptionsAreThoseOfItsHelp) {
  const std::string page = ReadFile(kManDir + "/updater-device.1");
  const std::string help = Help(UPDATER_DEVICE_TOOL);
  const std::vector<Statuses> blocks = PageStatuses(page);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], HelpStatuses(help));
  // Its page names its own options and leaves the shared settings to updater(7).
  std::string plainPage;
  for (const std::string& line : Lines(page)) plainPage += Plain(line) + "\n";
  std::set<std::string> described = Options(plainPage);
  for (const std::string& option : PageOptions(ReadFile(kManDir + "/updater.7"))) described.insert(option);
  for (const std::string& option : Options(help)) EXPECT_TRUE(described.contains(option)) << option;
  for (const std::string& option : PageOptions(page)) EXPECT_TRUE(Options(help).contains(option)) << option;
}

}  // namespace
