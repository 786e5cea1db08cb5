// The module's two entry points, the only symbols it exports.
#include "pulse_audio.hpp"
#include "real_api.hpp"
#include "x11_desktop.hpp"

using namespace kestavion_platform::real;

extern "C" __attribute__((visibility("default"))) Desktop* kestavion_real_open_desktop(int version, Host* host,
                                                                                       std::string* error) {
  // Compared before host is used, so a caller with a different interface version gets null and a
  // text, and its Host is never called.
  if (version != kInterfaceVersion) {
    *error = "the desktop module was built for another version of the program";
    return nullptr;
  }
  // release() gives up the unique_ptr's ownership, so the caller must delete the returned object.
  return X11Desktop::open(*host, *error).release();
}

extern "C" __attribute__((visibility("default"))) Audio* kestavion_real_open_audio(int version, Host* host,
                                                                                   std::string* error) {
  if (version != kInterfaceVersion) {
    *error = "the desktop module was built for another version of the program";
    return nullptr;
  }
  // This starts the loop's thread but does not contact the server: an absent one shows up only as
  // an error from sources() or a capture's start().
  return PulseAudio::open(*host, *error).release();
}
