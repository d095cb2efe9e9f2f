// SPDX-License-Identifier: GPL-2.0-or-later
#include "replay/fakes/msr_fake.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "replay/fakes/fake_machine.h"
#include "replay/fakes/msr_table.h"
#include "meter/platform.h"
#include "common/unique_fd.h"

namespace fakes {
namespace {

constexpr int kFirstFakeFd = 1000;

meter::platform::Syscalls g_inner; // the calls that were installed before ours
RegisterNow g_now;                  // unset: the tables' values

struct OpenDevice {
    int cpu = 0;
    std::string path;
    std::vector<std::string> layers; // those the table was read from
    MsrDevice dev;
};
std::map<int, OpenDevice> g_devices;
int g_next_fd = kFirstFakeFd;

} // namespace

// Each table is opened through the seam, beneath its layer's root when the
// layers are confined.
bool load_msr_device(const char* path, MsrDevice& dev)
{
    std::string relative = path;
    relative.erase(0, relative.find_first_not_of('/'));
    const TableLoad loaded =
        load_msr_table_with(meter::platform::layers(), relative, dev, [path](std::size_t layer, std::string& text) {
            const common::UniqueFd table(meter::platform::open_in_layer(layer, path, O_RDONLY | O_CLOEXEC));
            if (!table.valid())
                return false;
            text = read_all(table.get());
            return true;
        });
    if (!loaded.error.empty()) {
        meter::platform::refuse(loaded.error);
        return false;
    }
    return loaded.found;
}

namespace {

bool is_msr_device(const char* path, int& cpu)
{
    int end = 0;
    return std::sscanf(path, "/dev/cpu/%d/msr%n", &cpu, &end) == 1 && end > 0 && path[end] == '\0';
}

int fake_open(const char* path, int flags)
{
    int cpu = 0;
    if (!is_msr_device(path, cpu) || meter::platform::layers().empty()) {
        if (g_inner.open)
            return g_inner.open(path, flags);
        return meter::platform::open_layered(path, flags);
    }
    MsrDevice dev;
    if (!load_msr_device(path, dev)) {
        errno = ENOENT; // no device node: msr driver not loaded, or no such CPU directory
        return -1;
    }
    if (dev.open_errno != 0) {
        errno = dev.open_errno;
        return -1;
    }
    const int fd = g_next_fd++;
    g_devices.emplace(fd, OpenDevice{cpu, path, meter::platform::layers(), std::move(dev)});
    return fd;
}

ssize_t fake_pread(int fd, void* buf, std::size_t count, off_t offset)
{
    const auto dev = g_devices.find(fd);
    if (dev == g_devices.end()) {
        if (g_inner.pread)
            return g_inner.pread(fd, buf, count, offset);
        return ::pread(fd, buf, count, offset);
    }
    // A device kept open answers what the registers hold now: after the
    // layers changed, from the tables of the new ones.
    OpenDevice& open = dev->second;
    if (open.layers != meter::platform::layers()) {
        MsrDevice fresh;
        if (load_msr_device(open.path.c_str(), fresh))
            open.dev = std::move(fresh);
        open.layers = meter::platform::layers();
    }
    // A value the table holds may have moved on since: the register alone,
    // at its value now, answers the read.
    const MsrDevice* served = &open.dev;
    MsrDevice moved;
    if (g_now && offset >= 0 && offset <= 0xFFFFFFFF) {
        const auto reg = open.dev.regs.find(static_cast<std::uint32_t>(offset));
        if (reg != open.dev.regs.end() && reg->second.kind == MsrEntry::Kind::value) {
            MsrEntry now = reg->second;
            now.value = g_now(open.cpu, reg->first, now.value);
            moved.regs.emplace(reg->first, now);
            served = &moved;
        }
    }
    int error = 0;
    const ssize_t got = read_register(*served, buf, count, offset, error);
    if (got < 0)
        errno = error;
    return got;
}

int fake_close(int fd)
{
    if (g_devices.erase(fd) > 0)
        return 0;
    if (g_inner.close)
        return g_inner.close(fd);
    return ::close(fd);
}

} // namespace

void install_msr()
{
    install_msr_with({});
}

void install_msr_with(RegisterNow now)
{
    g_now = std::move(now);
    g_inner = meter::platform::syscalls();
    g_devices.clear();
    g_next_fd = kFirstFakeFd;
    meter::platform::Syscalls calls = g_inner;
    calls.open = fake_open;
    calls.pread = fake_pread;
    calls.close = fake_close;
    meter::platform::set_syscalls(std::move(calls));
}

} // namespace fakes
