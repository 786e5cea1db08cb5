/*
 * Checks the list of input devices against a virtual audio host: order, default mark and behaviour
 * on driver failures. Devices with unreadable names are left out and logged, while a failed
 * enumeration fails the whole call.
 */
#include "kestavion_audio/devices.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/audio_host_driver.hpp"

#include <gtest/gtest.h>

namespace klog = kestavion_base::log;
namespace drv = kestavion_platform::audio::driver;
using kestavion_audio::InputDeviceInfo;
using kestavion_audio::list_input_devices;

namespace {
drv::DeviceId add(std::string name, bool input = true) {
  return drv::add_device({.name = std::move(name), .input = input}).value();
}
}  // namespace

TEST(InputDevices, ListsNamesInOrderWithTheDefaultMarked) {
  drv::ScopedAudioHost host;
  // A host without devices gives an empty list, not an error.
  EXPECT_EQ(list_input_devices().value(), std::vector<InputDeviceInfo>{});

  add("Eingebaut");
  // An output device, which must not appear among the inputs.
  add("Lautsprecher", false);
  const auto headset = add("Headset");
  const auto broken = add("Kaputt");
  add("Headset");  // a second device of the same name is marked too: the match is by name
  drv::set_default_input(headset);
  drv::set_failures(broken, {.name = "name refused"});

  klog::ScopedCapture cap;
  EXPECT_EQ(list_input_devices().value(), (std::vector<InputDeviceInfo>{
                                              {"Eingebaut", false}, {"Headset", true}, {"Headset", true}}));
  EXPECT_TRUE(cap.contains(klog::Level::Warn, "failed to read device name: name refused", "kestavion_audio::devices"));
}

// The mark depends on reading the default device's name. If that fails, the device is missing from
// the list too, and no other entry is marked in its place.
TEST(InputDevices, NoDefaultMarkWhenTheDefaultsNameIsUnreadable) {
  drv::ScopedAudioHost host;
  add("Eingebaut");
  const auto headset = add("Headset");
  drv::set_default_input(headset);
  drv::set_failures(headset, {.name = "name refused"});
  EXPECT_EQ(list_input_devices().value(), (std::vector<InputDeviceInfo>{{"Eingebaut", false}}));

  drv::fail_default_device(true);
  // Clears the name failure, so "Headset" is listed again. It stays unmarked because the default
  // lookup itself now fails.
  drv::set_failures(headset, {});
  EXPECT_EQ(list_input_devices().value(),
            (std::vector<InputDeviceInfo>{{"Eingebaut", false}, {"Headset", false}}));
}

TEST(InputDevices, EnumerationFailureNamesTheEnumeration) {
  drv::ScopedAudioHost host;
  add("Eingebaut");
  drv::fail_enumeration("endpoint service down");
  EXPECT_EQ(list_input_devices().error(), "input_devices failed: endpoint service down");
}
