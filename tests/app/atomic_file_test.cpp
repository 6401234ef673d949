// Files are replaced whole or not at all: the old content survives every
// failure, nothing is left behind, and the error gives the system's reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/atomic_file.h"
#include "support/temp_dir.h"

using namespace vkm;

namespace {

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Names in the folder other than the expected ones (left-over temporaries).
std::vector<std::string> Others(const test::TempDir& dir, std::vector<std::string> expected) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), n) == expected.end()) out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(AtomicFile, CreatesAndReplacesKeepingPermissionsAndLinks) {
    test::TempDir dir;
    const std::string path = dir.file("out.bin");
    ASSERT_TRUE(WriteFileAtomic(path, Bytes("first")));
    EXPECT_EQ(Read(path), "first");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(WriteFileAtomic(path, Bytes("second, longer")));
    EXPECT_EQ(Read(path), "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Written through a symbolic link: the link stays a link.
    const std::string link = dir.file("link.bin");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteFileAtomic(link, Bytes("third")));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Read(path), "third");

    // Piece by piece, with padding.
    auto r = WriteFileAtomic(path, [](AtomicFile& f) { return f.write("ab", 2) && f.fill(0xFF, 3); });
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(Read(path), std::string("ab\xFF\xFF\xFF"));
    EXPECT_TRUE(Others(dir, {"out.bin", "link.bin"}).empty());
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndSayWhy) {
    test::TempDir dir;
    const std::string path = dir.file("keep.bin");
    ASSERT_TRUE(WriteFileAtomic(path, Bytes("old content")));

    // A writer that gives up.
    auto r = WriteFileAtomic(path, [](AtomicFile& f) { return f.write("new", 3) && false; });
    EXPECT_FALSE(r);
    EXPECT_EQ(Read(path), "old content");

    // A folder that does not exist, and a folder in place of the file.
    r = WriteFileAtomic(dir.file("no/such/folder/x.bin"), Bytes("x"));
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
    std::filesystem::create_directory(dir.file("sub"));
    r = WriteFileAtomic(dir.file("sub"), Bytes("x"));
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("Is a directory"), std::string::npos) << r.error;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
    EXPECT_TRUE(Others(dir, {"keep.bin", "sub"}).empty());
}

TEST(AtomicFile, AFileSizeLimitFailsTheWriteNotTheProgram) {
    // In a child process with a 64 KiB file-size limit: the write of 256 KiB
    // fails with the system's reason and the old file is untouched.
    test::TempDir dir;
    const std::string path = dir.file("big.bin");
    ASSERT_TRUE(WriteFileAtomic(path, Bytes("old")));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const std::vector<uint8_t> data(262144, 0x5A);
        FileWriteResult r = WriteFileAtomic(path, data);
        _exit(!r.ok && r.error.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(path), "old");
    EXPECT_TRUE(Others(dir, {"big.bin"}).empty());
}
