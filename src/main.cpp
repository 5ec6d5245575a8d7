// kavro-player: starts the player, serves its page on 127.0.0.1 and runs until
// SIGINT, SIGTERM or a quit request.
#include <cstdio>

#include "src/app/application.hpp"

int main(int argc, char** argv) {
  using kavro::app::CommandLine;
  CommandLine cl = kavro::app::parse_command_line(argc, argv);
  switch (cl.action) {
    case CommandLine::Action::Version:
      std::printf("kavro-player %s\n", KAVRO_VERSION);
      return 0;
    case CommandLine::Action::Help:
      std::fputs(kavro::app::help_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::Error:
      std::fprintf(stderr, "kavro-player: %s\n%s", cl.error.c_str(),
                   kavro::app::help_text().c_str());
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  cl.options.info.version = KAVRO_VERSION;
  return kavro::app::run(std::move(cl.options));
}
