// The process entry.
#include "kestavion_app/startup.hpp"
#include "kestavion_shell/assets.hpp"

// Hands the arguments and embedded assets to run_program, which never returns.
int main(int argc, char** argv) { kestavion_app::run_program({argv, argv + argc}, kestavion_embedded_assets()); }
