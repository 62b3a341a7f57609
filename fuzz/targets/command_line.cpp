// The option parser on a command line (arguments separated by NUL bytes),
// then the record and the engine's command line made from it, which must
// give the same record again.

#include <sstream>

#include "fuzz_support.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

using namespace zepra::uploader::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv = zepra::fuzz::split(zepra::fuzz::as_text(data, size), '\0');
  argv.insert(argv.begin(), "ZEPRAUploaderCLI");
  // Paths are checked from "/"; the run settings file has a target of its own.
  const ParseContext context{"/", "/"};
  const OptionParser parser("ZEPRAUploaderCLI", UPLOADER_CLI_OPTIONS());
  const ParseOutcome outcome = parser.parse(std::vector<std::string>(argv.begin() + 1, argv.end()),
                                            context.working_directory);
  if (outcome.status != ParseOutcome::Status::OK) return 0;
  CommandLineValues values = CommandLineValues::from(outcome.options);
  values.config.reset();
  auto built = build_uploader_cli_args(values, context);
  const auto* args = std::get_if<zepra::uploader::UploaderCLIArgs>(&built);
  // A description of blanks only is accepted and passed on as empty text,
  // which counts as not given when read again.
  if (!args || args->description().empty()) return 0;

  std::vector<std::string> engine = args->to_command_list();
  zepra::fuzz::expect(args->to_command_list(true).size() == engine.size());
  engine.insert(engine.begin(), "ZEPRAUploaderCLICore");
  std::ostringstream out, err;
  auto again = parse_command_line(engine, out, err, context);
  const auto* same = std::get_if<zepra::uploader::UploaderCLIArgs>(&again);
  zepra::fuzz::expect(same != nullptr);
  zepra::fuzz::expect(same->to_string() == args->to_string());
  zepra::fuzz::expect(same->password().value() == args->password().value());
  return 0;
}
