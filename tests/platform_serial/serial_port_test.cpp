#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "pellora/fake_light/fake_light.hpp"
#include "pellora/platform/serial.hpp"
#include "pellora/testing/temp_dir.hpp"
#include "pellora/testing/unprivileged.hpp"

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed open is recorded with its message and gives null, because a gtest ASSERT cannot be used
// in a function that returns a value. Callers therefore have to assert the pointer before they use
// it.
std::unique_ptr<SerialPort> open_ok(const std::string& path, std::chrono::milliseconds timeout) {
  auto port = open_posix_port(path, 115200, timeout);
  EXPECT_TRUE(port) << (port ? "" : port.error().message);
  return port ? std::move(*port) : nullptr;
}

TEST(PosixPort, SetsTheLightsLineSettings) {
  fake_light::FakeLight light;
  {
    // Start from a cooked terminal with flow control, so every setting has to be made.
    int fd = ::open(light.terminal_path().c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    tio.c_lflag |= ICANON | ECHO;
    tio.c_iflag |= IXON | IXOFF | ICRNL;
    tio.c_oflag |= OPOST;
    tio.c_cflag |= PARENB | CRTSCTS | HUPCL;
    ::cfsetspeed(&tio, B9600);
    // Line settings belong to the terminal and not to the descriptor, so they are still in force
    // when open_ok opens the same path below.
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    ::close(fd);
  }
  auto port = open_ok(light.terminal_path(), 100ms);
  ASSERT_TRUE(port);

  // The port stays open while its settings are read back. Its flock lock is advisory and does not
  // stop a plain open, and O_NONBLOCK keeps the open from waiting for a carrier.
  int fd = ::open(light.terminal_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(::cfgetospeed(&tio), B115200);
  EXPECT_EQ(::cfgetispeed(&tio), B115200);
  // CSIZE covers more than one bit, so the masked value is compared whole; a mere nonzero test
  // would accept seven data bits too.
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(tio.c_cflag & CSTOPB) << "two stop bits";
  EXPECT_FALSE(tio.c_cflag & PARENB);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_FALSE(tio.c_cflag & HUPCL) << "closing must not drop DTR";
  // The mask is tested as one, so a single flag left on fails the line.
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | ICRNL));
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
  EXPECT_FALSE(tio.c_oflag & OPOST);
}

TEST(PosixPort, OpensAreSharedButYieldToAnExclusiveHolder) {
  fake_light::FakeLight light;
  auto first = open_ok(light.terminal_path(), 100ms);
  auto second = open_ok(light.terminal_path(), 100ms);
  ASSERT_TRUE(first && second);

  // Our shared locks keep another program from taking the port exclusively...
  int other = ::open(light.terminal_path().c_str(), O_RDWR | O_NOCTTY);
  // flock locks belong to the open file, so this descriptor counts as a rival even within the same
  // process. LOCK_NB turns the wait into a failure.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  // Both ports have to go, since one remaining shared lock would still refuse the exclusive lock.
  first.reset();
  second.reset();
  // ...and its exclusive lock makes our open fail at once, in the system's words.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto start = Clock::now();
  // A time-out far above the bound: waiting it out instead of failing at once cannot pass.
  auto refused = open_posix_port(light.terminal_path(), 115200, 10s);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(refused);
  // Error 11 is EAGAIN, which is what a non-blocking flock reports when the lock is held
  // elsewhere.
  EXPECT_EQ(refused.error().message, "Resource temporarily unavailable (os error 11)");
  ::close(other);
  // Closing the rival descriptor released its lock, so the same path opens again.
  EXPECT_TRUE(open_ok(light.terminal_path(), 100ms));
}

TEST(PosixPort, ReadsWhatArrivesAndTimesOutOtherwise) {
  fake_light::FakeLight light;
  auto port = open_ok(light.terminal_path(), 100ms);
  ASSERT_TRUE(port);
  std::uint8_t buffer[256];

  auto start = Clock::now();
  auto nothing = port->read(buffer);
  auto took = Clock::now() - start;
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "Operation timed out");
  // The lower bound sits 5 ms under the 100 ms time-out, and the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);

  light.send("OK\r\n");
  auto got = port->read(buffer);
  ASSERT_TRUE(got);
  // The read gives a byte count and no terminator, so the string is built from that length. The
  // carriage return arrives unchanged only because ICRNL is off.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got), "OK\r\n");

  ASSERT_TRUE(port->write_all("HELLO\n"));
  EXPECT_TRUE(light.wait_for_text("HELLO", 2s));
}

TEST(PosixPort, AWriteThatCannotCompleteFailsAfterTheTimeOut) {
  fake_light::FakeLight light;
  auto port = open_ok(light.terminal_path(), 250ms);
  ASSERT_TRUE(port);
  light.stop_taking_data();
  auto start = Clock::now();
  auto written = port->write_all("STATE idle\n");
  auto took = Clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Operation timed out");
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 2500ms);
  light.resume_taking_data();
  // A time-out must not spoil the port: the same object writes again once the light takes data.
  EXPECT_TRUE(port->write_all("STATE idle\n"));
  EXPECT_TRUE(light.wait_for_text("STATE idle", 2s));
}

TEST(PosixPort, AFullBufferThatNobodyReadsTimesOut) {
  // A terminal whose far end never reads: the kernel's buffer fills and the write has to wait.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // A new terminal pair has to be granted and unlocked before its other end can be opened by name.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  auto port = open_ok(::ptsname(master), 100ms);
  ASSERT_TRUE(port);
  // 1 << 20 is 1,048,576 bytes, far more than a terminal buffers, so part of it may be accepted
  // but the call as a whole must fail.
  auto written = port->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Operation timed out");
  port.reset();
  ::close(master);
}

// What the bridge asks on every pass: whether its path still leads to the port it holds.
TEST(PosixPort, TellsWhetherAPathStillLeadsToIt) {
  pellora::testing::TempDir dir;
  const std::filesystem::path link = dir.path() / "cu.usbserial-a";
  fake_light::Options at_link;
  at_link.link = link;
  fake_light::FakeLight light(at_link);
  auto port = open_ok(link.string(), 100ms);
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->still_at(link.string()));
  EXPECT_TRUE(port->still_at(light.terminal_path())) << "the same device by another name";
  EXPECT_FALSE(port->still_at((dir.path() / "missing").string()));
  {
    fake_light::FakeLight other(at_link);  // takes the name over
    EXPECT_FALSE(port->still_at(link.string()));
    EXPECT_TRUE(port->still_at(light.terminal_path()));
  }

  // Hung up while its name still leads to it: the far end of the terminal closes while another
  // descriptor keeps its node reachable.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int held = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  const std::string lingering = "/proc/self/fd/" + std::to_string(held);
  auto hung = open_ok(lingering, 100ms);
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->still_at(lingering));
  ::close(master);
  struct stat named {};
  ASSERT_EQ(::stat(lingering.c_str(), &named), 0) << "the name should still lead to the device";
  EXPECT_FALSE(hung->still_at(lingering));
  hung.reset();
  ::close(held);
}

TEST(PosixPort, ReportsOpenErrorsInTheSystemsWords) {
  auto missing = open_posix_port("/nonexistent/ttyUSB9", 115200, 100ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // /dev/null opens without trouble, so this error comes from the first terminal request made on
  // it.
  auto not_tty = open_posix_port("/dev/null", 115200, 100ms);
  ASSERT_FALSE(not_tty);
  EXPECT_EQ(not_tty.error().message, "Inappropriate ioctl for device (os error 25)");
}

// Debian gives USB serial ports to the group dialout; a user outside it is told what to do. Where
// the group could not help, the port is named and no more.
TEST(PosixPort, APermissionRefusalNamesThePortAndWhereItHelpsTheGroupToJoin) {
  pellora::testing::TempDir dir;
  const std::filesystem::path port = dir.path() / "ttyUSB0";
  // A plain file is enough to stand for the port, because permission is refused at the open,
  // before anything asks whether it is a terminal.
  std::ofstream(port).put('\n');
  pellora::testing::give_to_unprivileged(dir.path());
  // Root passes over permission bits, so the open runs as an unprivileged user. A success comes
  // back as the text "opened" and fails the comparison.
  auto refusal = [&] {
    return pellora::testing::as_unprivileged([&] {
      auto opened = open_posix_port(port.string(), 115200, 100ms);
      return opened ? std::string("opened") : opened.error().message;
    });
  };
  // With mode 0 the group has no access either, so joining it would not help and the message ends
  // at the path.
  ASSERT_EQ(::chmod(port.c_str(), 0), 0);
  EXPECT_EQ(refusal(), "Permission denied (os error 13): " + port.string());
  if (::geteuid() == 0) {  // only root can give the port a group the user is not in
    ASSERT_EQ(::chown(port.c_str(), 0, 20), 0);  // dialout on Debian
    // Now the group may read and write while others may not, which is the case where the advice
    // applies.
    ASSERT_EQ(::chmod(port.c_str(), 0660), 0);
    const ::group* entry = ::getgrgid(20);
    // A system without a group 20 gives null here, and the number itself is then expected in the
    // message.
    const std::string group = entry ? entry->gr_name : "20";
    EXPECT_EQ(refusal(), "Permission denied (os error 13): " + port.string() +
                             " belongs to the group " + group +
                             "; add your user to that group (sudo usermod -aG " + group +
                             " $USER), then log out and back in");
  }
}

TEST(Listing, ExtraPortsFollowTheSystemsOwn) {
  ::setenv("PELLORA_LIGHT_EXTRA_PORTS", "/tmp/cu.usbserial-a::/dev/pts/77:", 1);
  auto system = list_udev_serial_ports();
  ASSERT_TRUE(system) << system.error().message;
  auto all = system_serial_ports()->list_ports();
  ::unsetenv("PELLORA_LIGHT_EXTRA_PORTS");
  ASSERT_TRUE(all);
  // The variable splits at its colons into four pieces, two of them empty. Empty pieces are
  // dropped, so two ports are added.
  ASSERT_EQ(all->size(), system->size() + 2);
  // The size check above must come first, since this form of std::equal reads as many elements
  // from the second list as the first one has.
  EXPECT_TRUE(std::equal(system->begin(), system->end(), all->begin()));
  EXPECT_EQ(all->at(system->size()),
            (SerialPortInfo{"/tmp/cu.usbserial-a", PortKind::Unknown, {}}));
  EXPECT_EQ(all->back(), (SerialPortInfo{"/dev/pts/77", PortKind::Unknown, {}}));
  EXPECT_TRUE(extra_ports_from_environment().empty());
}

TEST(Listing, LeavesOutTerminalsWithoutADeviceBehindThem) {
  auto ports = list_udev_serial_ports();
  ASSERT_TRUE(ports);
  // A machine without serial ports gives an empty list, which passes.
  for (const auto& port : *ports) {
    EXPECT_FALSE(port.path.starts_with("/dev/pts/")) << port.path;
    EXPECT_NE(port.path, "/dev/tty");
    EXPECT_NE(port.path, "/dev/tty0");
    EXPECT_NE(port.path, "/dev/console");
    EXPECT_NE(port.path, "/dev/ptmx");
    // USB details are present exactly when the kind is Usb, so code that has checked the kind can
    // rely on them.
    EXPECT_EQ(port.kind == PortKind::Usb, port.usb.has_value()) << port.path;
  }
}

}  // namespace
}  // namespace pellora::platform
