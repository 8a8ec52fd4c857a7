// Whether splice() from the socket saves what the copy through user space costs a
// download: one plain HTTP GET of /bench/size-N from the sink, its body written to
// a file either by recv() into a buffer and pwrite(), or by splice() from the
// socket through a pipe into the file, then fsync. Both hand the file to the disk
// the same way (write-back started every 8 MiB, bytes 32 MiB behind waited for
// and dropped from the page cache), so the two differ only in the copy.
//
//   bench_splice <port> <size> <target> copy|splice
//
// Prints one line of key=value fields.
#include "ProcessStats.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long long Step = 8 << 20;
constexpr long long Behind = 32 << 20;

// The file's bytes [0, end) are written: the same write-back the file stream does.
struct TWriteBack {
    int fd;
    long long started = 0;
    long long settled = 0;
    void written(long long end) {
        if (end - started < Step)
            return;
        ::sync_file_range(fd, started, end - started, SYNC_FILE_RANGE_WRITE);
        started = end;
        if (end - settled > Behind) {
            const long long upTo = end - Behind;
            ::sync_file_range(fd, settled, upTo - settled,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(fd, settled, upTo - settled, POSIX_FADV_DONTNEED);
            settled = upTo;
        }
    }
};

int fail(const char* what) {
    std::printf("ok=0 message=%s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_splice <port> <size> <target> copy|splice\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long long size = std::atoll(argv[2]);
    const bool useSplice = std::strcmp(argv[4], "splice") == 0;

    const bench::Clock::time_point started = bench::Clock::now();
    const double cpuBefore = bench::cpuSeconds();
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("connect");
    const std::string request = "GET /bench/size-" + std::to_string(size) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return fail("send");

    // The head, byte by byte up to the empty line, so that the body is all still in the socket.
    std::string head;
    char c = 0;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && ::recv(sock, &c, 1, 0) == 1)
        head.push_back(c);
    if (head.find(" 200 ") == std::string::npos)
        return fail("answer");

    const int fd = ::open(argv[3], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail("open");
    ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
    TWriteBack writeBack{fd};
    long long got = 0;
    if (useSplice) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return fail("pipe");
        ::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
        while (got < size) {
            const ssize_t in = ::splice(sock, nullptr, pipeFds[1], nullptr, static_cast<std::size_t>(size - got),
                                        SPLICE_F_MOVE | SPLICE_F_MORE);
            if (in <= 0)
                return fail("splice from the socket");
            for (ssize_t left = in; left > 0;) {
                loff_t offset = got;
                const ssize_t out = ::splice(pipeFds[0], nullptr, fd, &offset, static_cast<std::size_t>(left),
                                             SPLICE_F_MOVE | SPLICE_F_MORE);
                if (out <= 0)
                    return fail("splice into the file");
                left -= out;
                got += out;
            }
            writeBack.written(got);
        }
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    } else {
        std::vector<char> buffer(4 << 20);
        while (got < size) {
            const ssize_t in = ::recv(sock, buffer.data(), buffer.size(), 0);
            if (in <= 0)
                return fail("recv");
            for (ssize_t done = 0; done < in;) {
                const ssize_t out = ::pwrite(fd, buffer.data() + done, static_cast<std::size_t>(in - done), got + done);
                if (out <= 0)
                    return fail("pwrite");
                done += out;
            }
            got += in;
            writeBack.written(got);
        }
    }
    if (::fsync(fd) != 0)
        return fail("fsync");
    ::close(fd);
    ::close(sock);
    std::printf("ok=1 seconds=%.6f cpu=%.6f\n", bench::secondsBetween(started, bench::Clock::now()),
                bench::cpuSeconds() - cpuBefore);
    return 0;
}
