#include "uploader/data/uploader_cli_args.hpp"

#include <ostream>
#include <utility>

#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::uploader {
namespace {

// Texts in the record dump are quoted so that empty and blank values show.
std::string quoted_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // The backslash is escaped as well as the quote, so the end of a value stays clear: it's
    // becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

UploaderCLIArgs::UploaderCLIArgs(Fields fields) : fields_(std::move(fields)) {
  if (fields_.resume_count < 0) {
    throw common::ValueError("resume_count must be 0 or more, not " +
                             std::to_string(fields_.resume_count));
  }
  // Whatever settings the caller's MaskedStr had, the record shows eight "*".
  fields_.password = common::MaskedStr(fields_.password.value());
}

std::vector<std::string> UploaderCLIArgs::to_command_list(bool masked, bool with_password) const {
  std::vector<std::string> out;
  // A value that starts with "-" could be read as an option name ("-pw -s"
  // would be two options); joined with "=" it is a value for every reader.
  auto add = [&out](const char* name, const std::string& value, const std::string& shown) {
    if (value.starts_with('-')) {
      out.push_back(std::string(name) + "=" + shown);
    } else {
      out.emplace_back(name);
      out.push_back(shown);
    }
  };
  auto add_plain = [&add](const char* name, const std::string& value) { add(name, value, value); };
  add_plain("-e", std::string(common::to_string(fields_.env)));
  add_plain("-g", fields_.game_id);
  add_plain("-s", common::path_to_utf8(fields_.source));
  add_plain("-d", fields_.description);
  add_plain("-id", fields_.user_id);
  if (with_password) {
    add("-pw", fields_.password.value(),
        masked ? fields_.password.masked_value() : fields_.password.value());
  }
  add_plain("-rc", std::to_string(fields_.resume_count));
  if (fields_.hide_progress) out.emplace_back("-hp");
  if (fields_.hide_logs) out.emplace_back("-hl");
  if (fields_.app_config) add_plain("-ac", common::path_to_utf8(*fields_.app_config));
  if (fields_.json) out.emplace_back("--json");
  if (fields_.dry_run) out.emplace_back("--dry-run");
  return out;
}

std::string UploaderCLIArgs::to_string() const {
  using common::bool_text;
  std::string out = "UploaderCLIArgs(";
  out += "env=" + std::string(common::to_string(fields_.env));
  out += ", game_id=" + quoted_text(fields_.game_id);
  out += ", source=" + quoted_text(common::path_to_utf8(fields_.source));
  out += ", description=" + quoted_text(fields_.description);
  out += ", user_id=" + quoted_text(fields_.user_id);
  out += ", password=" + fields_.password.to_string();
  out += ", hide_progress=" + std::string(bool_text(fields_.hide_progress));
  out += ", hide_logs=" + std::string(bool_text(fields_.hide_logs));
  out += ", resume_count=" + std::to_string(fields_.resume_count);
  out += ", app_config=" +
         (fields_.app_config ? quoted_text(common::path_to_utf8(*fields_.app_config)) : "None");
  if (fields_.json) out += ", json=True";
  if (fields_.dry_run) out += ", dry_run=True";
  out += ")";
  return out;
}

std::ostream& operator<<(std::ostream& out, const UploaderCLIArgs& args) {
  return out << args.to_string();
}

}  // namespace zepra::uploader
