// SPDX-License-Identifier: MIT
// The serial devices that the port finder tries, found in a directory made to
// look like /dev.

#include "platform/posix/serial_devices.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestrova::platform::posix {
namespace {

class SerialDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-unit-dev-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dev_ = pattern;
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) std::remove(it->c_str());
    rmdir(dev_.c_str());
  }
  std::string Path(const std::string& name) const { return dev_ + "/" + name; }
  void File(const std::string& name) {
    std::FILE* f = std::fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);
    made_.push_back(Path(name));
  }
  void Dir(const std::string& name) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name;
    made_.push_back(Path(name));
  }
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0) << name;
    made_.push_back(Path(name));
  }

  std::string dev_;
  std::vector<std::string> made_;
};

std::vector<std::string> Listed(const std::vector<SerialDevice>& devices) {
  std::vector<std::string> listed;
  for (const SerialDevice& d : devices) listed.push_back(d.path + " " + d.stable_name);
  return listed;
}

TEST_F(SerialDevicesTest, EachKindInTheOrderOfItsNumbersAndNothingElse) {
  for (const char* name : {"ttyS10", "ttyS2", "ttyS0", "ttyUSB1", "ttyUSB0", "ttyACM0", "tty0",
                           "ttyS", "ttyS1a", "ttyUSB", "console", "ttyAMA0", "xttyS3"}) {
    File(name);
  }
  EXPECT_EQ(Listed(SerialDevices(dev_)),
            (std::vector<std::string>{Path("ttyS0 "), Path("ttyS2 "), Path("ttyS10 "),
                                      Path("ttyUSB0 "), Path("ttyUSB1 "), Path("ttyACM0 ")}));
}

TEST_F(SerialDevicesTest, LinksOfSerialByIdNameTheirDevicesOnce) {
  File("ttyS0");
  File("ttyUSB0");
  File("ttyXRUSB0");  // a device of a kind not listed, reached through its link only
  Dir("serial");
  Dir("serial/by-id");
  Link("serial/by-id/usb-FTDI_B-if00-port0", "../../ttyUSB0");
  Link("serial/by-id/usb-FTDI_A-if00-port0", "../../ttyUSB0");
  Link("serial/by-id/usb-Exar_C-if00", "../../ttyXRUSB0");
  Link("serial/by-id/usb-gone-if00", "../../ttyUSB7");
  Link("ttyUSB9", "ttyUSB0");  // another name of a device already listed
  char real_dev[PATH_MAX];
  ASSERT_NE(realpath(dev_.c_str(), real_dev), nullptr);
  EXPECT_EQ(Listed(SerialDevices(dev_)),
            (std::vector<std::string>{
                Path("ttyS0 "), Path("ttyUSB0 ") + Path("serial/by-id/usb-FTDI_A-if00-port0"),
                std::string(real_dev) + "/ttyXRUSB0 " + Path("serial/by-id/usb-Exar_C-if00")}));
}

TEST_F(SerialDevicesTest, NoDirectoryNoDevices) {
  EXPECT_TRUE(SerialDevices(Path("missing")).empty());
}

}  // namespace
}  // namespace kestrova::platform::posix
