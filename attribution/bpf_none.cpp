// SPDX-License-Identifier: GPL-2.0-or-later
// A build without libbpf: the eBPF source is never there.
#include "attribution/bpf_kernel.h"

namespace attribution {

std::unique_ptr<BpfKernel> load_bpf(std::size_t, std::string& why)
{
    why = "built without libbpf (Debian: libbpf-dev, bpftool)";
    return nullptr;
}

} // namespace attribution
