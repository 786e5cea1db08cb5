#pragma once
// A tiny page set for the shell host when the program's pages are not built: two pages with a
// small bridge client, an inline script admitted by its hash, and a style-nonce placeholder.
#include "kestavion_shell/assets.hpp"

const kestavion_shell::EmbeddedAssetSet& host_pages();
