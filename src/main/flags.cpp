#include "main/flags.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zm::mainpkg {

namespace {

bool ParseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), true, target, nullptr, def ? "true" : ""});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  std::string defText = def.empty() ? "" : Quoted(def);
  flags_.push_back(Flag{std::move(name), std::move(usage), false, nullptr, target, std::move(defText)});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::Error, "bad flag syntax: " + s};
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return {Outcome::Help, ""};
      return {Outcome::Error, "flag provided but not defined: -" + name};
    }
    if (f->isBool) {
      if (hasValue) {
        bool v = false;
        if (!ParseBool(value, v))
          return {Outcome::Error, fmt::format("invalid boolean value {} for -{}: parse error", Quoted(value), name)};
        *f->b = v;
      } else {
        *f->b = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return {Outcome::Error, "flag needs an argument: -" + name};
      value = args[i++];
    }
    *f->s = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

std::string FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    std::string usage;
    for (char c : f->usage) {
      usage += c;
      if (c == '\n') usage += "    \t";
    }
    line += usage;
    if (!f->defText.empty()) line += " (default " + f->defText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace zm::mainpkg
