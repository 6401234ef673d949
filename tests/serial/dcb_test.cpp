// The device control block and its termios form: pure functions, no port.
#include <gtest/gtest.h>
#include <termios.h>

#include <functional>

#include "serial/tcomm.h"

using namespace vkm;

// The default works out as 0x1000 + 0x0200 + 0x0100 + 0x0080 + 0x0010 + 0x0001 = 0x1391, one bit
// per item below; fBinary stays set even in the window's value.
TEST(DcbFlags, DefaultsAndMainWindowValues) {
    // fBinary | DtrEnable | continue on XOFF | out X | in X | RtsEnable
    EXPECT_EQ(DcbFlags(TCommProperties{}), 0x1391u);
    // The window turns every flow option and both lines off.
    EXPECT_EQ(DcbFlags(TCommProperties::MainWindow()), 0x0001u);
}

// Each case sets one property on top of the window's block, so the expected flags are 0x0001 OR
// that property's bits. DTR and RTS control are multi-bit fields rather than flags: DTR Enable
// gives 0x10 and Handshake 0x20, and RTS transmission-available gives 0x3000, both bits of its
// field.
TEST(DcbFlags, EachPropertyGivesItsBit) {
    struct Case {
        const char* what;
        std::function<void(TCommProperties&)> set;
        uint32_t bits;
    };
    const Case cases[] = {
        {"parity check", [](auto& p) { p.ParityCheck = true; }, 0x0002},
        {"CTS flow", [](auto& p) { p.Outx_CtsFlow = true; }, 0x0004},
        {"DSR flow", [](auto& p) { p.Outx_DsrFlow = true; }, 0x0008},
        {"DTR enable", [](auto& p) { p.dtrControl = DtrControl::DtrEnable; }, 0x0010},
        {"DTR handshake", [](auto& p) { p.dtrControl = DtrControl::DtrHandshake; }, 0x0020},
        {"DSR sensitivity", [](auto& p) { p.DsrSensitivity = true; }, 0x0040},
        {"continue on XOFF", [](auto& p) { p.TxContinueOnXoff = true; }, 0x0080},
        {"output XON/XOFF", [](auto& p) { p.Outx_XonXoffFlow = true; }, 0x0100},
        {"input XON/XOFF", [](auto& p) { p.Inx_XonXoffFlow = true; }, 0x0200},
        {"replace on parity error", [](auto& p) { p.ReplaceWhenParityError = true; }, 0x0400},
        {"discard NUL", [](auto& p) { p.IgnoreNullChar = true; }, 0x0800},
        {"RTS enable", [](auto& p) { p.rtsControl = RtsControl::RtsEnable; }, 0x1000},
        {"RTS handshake", [](auto& p) { p.rtsControl = RtsControl::RtsHandshake; }, 0x2000},
        {"RTS transmission available", [](auto& p) { p.rtsControl = RtsControl::RtsTransmissionAvailable; }, 0x3000},
    };
    for (const auto& c : cases) {
        TCommProperties p = TCommProperties::MainWindow();  // all bits but fBinary clear
        c.set(p);
        EXPECT_EQ(DcbFlags(p), 0x0001u | c.bits) << c.what;
    }
}

// Besides the flags the block carries the limits and XON/XOFF characters as given, ReplacedChar as
// ErrorChar, and the window's 115200 baud.
TEST(DcbFlags, BlockCarriesSizesIndicesLimitsAndCharacters) {
    TCommProperties p = TCommProperties::MainWindow();
    p.byteSize = ByteSize::_7;
    p.parity = Parity::Space;
    p.stopBits = StopBits::OneHalf;
    p.XonLimit = 123;
    p.XoffLimit = 456;
    p.XonChar = 0x11;
    p.XoffChar = 0x13;
    p.ReplacedChar = 0x3F;
    Dcb d = BuildDcb(p);
    EXPECT_EQ(d.BaudRate, 115200u);
    EXPECT_EQ(d.flags, 0x0001u);
    EXPECT_EQ(d.ByteSize, 7);
    // Parity and stop bits go in as indices, not termios flags: Space becomes 4 and one and a half
    // stop bits becomes 1.
    EXPECT_EQ(d.Parity, 4);
    EXPECT_EQ(d.StopBits, 1);
    EXPECT_EQ(d.XonLim, 123);
    EXPECT_EQ(d.XoffLim, 456);
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);
    EXPECT_EQ(d.ErrorChar, 0x3F);
    // A default-constructed set asks for eight data bits.
    EXPECT_EQ(BuildDcb(TCommProperties{}).ByteSize, 8);
}

TEST(DcbTermios, ParityByteSizeAndStopBits) {
    struct Case {
        Parity parity;
        tcflag_t set;
    };
    const Case parities[] = {
        {Parity::None, 0},
        {Parity::Odd, PARENB | PARODD},
        {Parity::Even, PARENB},
        {Parity::Mark, PARENB | PARODD | CMSPAR},
        {Parity::Space, PARENB | CMSPAR},
    };
    // Mark and space parity are PARENB with CMSPAR, PARODD choosing mark; no parity leaves all
    // three clear.
    const tcflag_t parityMask = PARENB | PARODD | CMSPAR;
    for (const auto& c : parities) {
        TCommProperties p = TCommProperties::MainWindow();
        p.parity = c.parity;
        termios t{};
        t.c_cflag = parityMask | CSTOPB;  // stale bits must go
        // The old parity bits must be cleared before the new ones are set, and every case must
        // come out raw: receiver on, modem lines ignored, no line editing, echo, signals, output
        // processing, input translation or software flow.
        ASSERT_TRUE(ApplyDcbToTermios(BuildDcb(p), t));
        EXPECT_EQ(t.c_cflag & parityMask, c.set) << int(c.parity);
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
        // CSTOPB survives because the window's own stop-bits setting also maps to it.
        EXPECT_TRUE(t.c_cflag & CSTOPB);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK));
    }
    const std::pair<ByteSize, tcflag_t> sizes[] = {
        {ByteSize::_5, CS5}, {ByteSize::_6, CS6}, {ByteSize::_7, CS7}, {ByteSize::_8, CS8}};
    for (auto [size, cs] : sizes) {
        TCommProperties p;
        p.byteSize = size;
        termios t{};
        ApplyDcbToTermios(BuildDcb(p), t);
        EXPECT_EQ(t.c_cflag & CSIZE, cs);
    }
    const std::pair<StopBits, bool> stops[] = {
        {StopBits::One, false}, {StopBits::OneHalf, true}, {StopBits::Two, true}};
    for (auto [stop, cstopb] : stops) {
        TCommProperties p;
        p.stopBits = stop;
        termios t{};
        // CSTOPB starts set so that one stop bit must clear it; termios has no one and a half, so
        // that setting takes CSTOPB like two.
        t.c_cflag = CSTOPB;
        ApplyDcbToTermios(BuildDcb(p), t);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, cstopb) << int(stop);
    }
}

TEST(DcbTermios, FlowControlAndCharacters) {
    TCommProperties p;  // component defaults: XON/XOFF both ways
    p.ParityCheck = true;
    p.XonChar = 0x01;
    p.XoffChar = 0x02;
    termios t{};
    ASSERT_TRUE(ApplyDcbToTermios(BuildDcb(p), t));
    // XON/XOFF in both directions gives IXON and IXOFF, parity checking gives INPCK, and the two
    // characters land in VSTART and VSTOP.
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_TRUE(t.c_iflag & IXOFF);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);
    // VMIN 1 with VTIME 0 makes a read wait for at least one byte with no inter-byte timer; the
    // default rate gives 9600.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});

    // The unary plus turns each captureless lambda into a function pointer so both fit one
    // initializer list; CTS output flow and RTS handshake each need the single CRTSCTS flag.
    for (auto set : {+[](TCommProperties& q) { q.Outx_CtsFlow = true; },
                     +[](TCommProperties& q) { q.rtsControl = RtsControl::RtsHandshake; }}) {
        TCommProperties q = TCommProperties::MainWindow();
        set(q);
        termios u{};
        ApplyDcbToTermios(BuildDcb(q), u);
        EXPECT_TRUE(u.c_cflag & CRTSCTS);
    }
}

TEST(DcbTermios, BaudRates) {
    const std::pair<uint32_t, speed_t> ok[] = {{9600, B9600}, {115200, B115200}, {230400, B230400}};
    for (auto [baud, speed] : ok) {
        TCommProperties p;
        p.BaudRate = baud;
        termios t{};
        ASSERT_TRUE(ApplyDcbToTermios(BuildDcb(p), t));
        // Each supported rate sets the input and output speeds alike.
        EXPECT_EQ(cfgetispeed(&t), speed);
        EXPECT_EQ(cfgetospeed(&t), speed);
    }
    // A rate with no termios speed is refused and leaves the speed alone.
    TCommProperties p;
    p.BaudRate = 12345;
    termios t{};
    cfsetospeed(&t, B19200);
    cfsetispeed(&t, B19200);
    EXPECT_FALSE(ApplyDcbToTermios(BuildDcb(p), t));
    EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
    EXPECT_EQ(BaudToSpeed(0), 0u);
}

// A new port name changes neither set, a read interval counts only as a timeout change, and an
// XOFF character only as a line change.
TEST(TCommProperties, LineAndTimeoutChangesAreToldApart) {
    TCommProperties a = TCommProperties::MainWindow();
    TCommProperties b = a;
    b.CommName = "/dev/ttyACM0";
    EXPECT_FALSE(a.lineDiffers(b));
    EXPECT_FALSE(a.timeoutsDiffer(b));
    b.ReadIntervalTimeout = 10;
    EXPECT_FALSE(a.lineDiffers(b));
    EXPECT_TRUE(a.timeoutsDiffer(b));
    b = a;
    b.XoffChar = 0x14;
    EXPECT_TRUE(a.lineDiffers(b));
    EXPECT_FALSE(a.timeoutsDiffer(b));
}
