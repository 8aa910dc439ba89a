// The command-line flag parser, with the rules of the usual Go-style flag sets:
// one hyphen or two; "-name=value" or "-name value" for text flags; booleans only as "-name" or
// "-name=value"; "--" ends the flags; parsing stops at the first argument that is not a flag.
// An unregistered -h or -help asks for the usage; an unknown flag or a missing or bad value is
// an error line.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zm::mainpkg {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;  // the parser's error line (without a line break) when outcome is Error
  };

  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);

  // Parses the arguments after argument 0. On Help and Error the caller prints (the error line,
  // then) the usage and exits with 0 or 2.
  Parsed Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // The listing of every flag, sorted by name, with its type, help text and a non-zero default.
  std::string PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool isBool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string defText;
  };
  Flag* Find(const std::string& name);
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace zm::mainpkg
