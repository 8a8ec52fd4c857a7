#include "storage/Stream.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

enum class Special { Fifo, Folder, Socket, DevZero, SymlinkToFifo };

struct SpecialCase {
    const char* title;
    Special kind;
    const char* shown; // what the refusal calls it
};

const SpecialCase kSpecials[] = {
    {"NamedPipe", Special::Fifo, "it is a named pipe, not a regular file"},
    {"Folder", Special::Folder, "it is a folder, not a regular file"},
    {"Socket", Special::Socket, "it is a socket, not a regular file"},
    {"DevZero", Special::DevZero, "it is a device, not a regular file"},
    {"LinkToANamedPipe", Special::SymlinkToFifo, "it is a named pipe, not a regular file"},
};

// Makes the special file and returns its path.
std::string makeSpecial(const TempDir& dir, Special kind) {
    const fs::path path = dir.path() / "special";
    switch (kind) {
    case Special::Fifo:
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Special::Folder:
        fs::create_directory(path);
        break;
    case Special::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof address.sun_path);
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // the socket file stays
        break;
    }
    case Special::DevZero:
        return "/dev/zero";
    case Special::SymlinkToFifo: {
        const fs::path fifo = dir.path() / "pipe";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::create_symlink(fifo, path);
        break;
    }
    }
    return path.string();
}

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileTest, IsRefusedForReadingWithoutWaiting) {
    const TempDir dir;
    const std::string path = makeSpecial(dir, GetParam().kind);
    // A named pipe without a writer would hold a blocking open for good, so
    // returning at all is half of what is checked here.
    try {
        TFileStream stream(path, TFileStream::Mode::OpenRead);
        FAIL() << "opened " << path;
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open file \"" + path + "\": " + GetParam().shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest, ::testing::ValuesIn(kSpecials),
                         [](const ::testing::TestParamInfo<SpecialCase>& param) {
                             return std::string(param.param.title);
                         });

TEST(FileStream, RegularFileAndLinkToOneAreRead) {
    const TempDir dir;
    const fs::path file = dir.write("plain.bin", std::string("a\0b", 3));
    fs::create_symlink(file, dir.path() / "link");
    for (const fs::path& path : {file, dir.path() / "link"}) {
        TFileStream stream(path.string(), TFileStream::Mode::OpenRead);
        EXPECT_EQ(stream.Size(), 3);
        EXPECT_EQ(stream.ReadAll(), std::string("a\0b", 3)) << path;
    }
}

TEST(FileStream, MissingFileNamesTheSystemsReason) {
    const TempDir dir;
    const std::string path = (dir.path() / "none").string();
    try {
        TFileStream stream(path, TFileStream::Mode::OpenRead);
        FAIL() << "opened " << path;
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_EQ(std::string(error.what()).rfind("Cannot open file \"" + path + "\"", 0), 0u) << error.what();
    }
}

} // namespace
