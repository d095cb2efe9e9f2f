# SPDX-License-Identifier: GPL-2.0-or-later
# libbpf and what builds a CO-RE program for it: bpftool (vmlinux.h and the
# skeleton), clang targeting bpf, and the running kernel's BTF. Debian:
# libbpf-dev, bpftool, clang.
find_path(LIBBPF_INCLUDE_DIR bpf/libbpf.h)
find_library(LIBBPF_LIBRARY bpf)
find_program(LIBBPF_BPFTOOL bpftool PATHS /usr/sbin /sbin)
find_program(LIBBPF_CLANG clang)
set(LIBBPF_KERNEL_BTF /sys/kernel/btf/vmlinux)
if(EXISTS "${LIBBPF_KERNEL_BTF}")
  set(LIBBPF_BTF_FOUND "${LIBBPF_KERNEL_BTF}")
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(libbpf
  REQUIRED_VARS LIBBPF_LIBRARY LIBBPF_INCLUDE_DIR LIBBPF_BPFTOOL LIBBPF_CLANG LIBBPF_BTF_FOUND)
