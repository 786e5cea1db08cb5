// Writes the dispatcher's command table as JSON (command_table_json) to the file named by its one
// argument, for the pages' tests: their fake of the bridge knows every command, argument key and type.
#include "kestavion_app/dispatcher.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kestavion-command-table <output file>\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kestavion_app::command_table_json().dump(2) << '\n';
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot rename %s\n", temporary.c_str());
    return 1;
  }
  return 0;
}
