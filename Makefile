# Front door for building and testing zelvo_client on Debian.
#   make deps    install the Debian packages the build and the tests need
#   make build   configure and build (build/)
#   make test    deps, build, every test through ctest (with CI=true a test
#                that cannot run here fails instead of skipping)
#   make asan    the same under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   make tsan    the tests that start threads, under ThreadSanitizer (build-tsan/)
#   make demo    run the client's whole job against the bundled example
#   make fuzz    build the libFuzzer targets with clang and run each for FUZZ_SECONDS
#   make bench   build optimised with the micro benchmarks and run the quick ones
#   make static  one static zelvo_client with a minimal libcurl (build-static/), every test
#   make wire-soak  the static client against a server that misbehaves at random, about
#                a minute, seeded (SEED=N repeats a run; the run prints its seed)
#   make static-update  newest OpenSSL, zlib, glibc and curl source from Debian, then make static
#   make format  reformat the C++ sources; make format-check fails on any difference
#   make layer-check  every include against the folder order of docs/architecture.md
#                (also part of make test)
#   make deb     the Debian package zelvo-client_VERSION_amd64.deb (in $(BUILD)/deb/)
# ARCH=arm64 with deps, static, boot-test and deb: the same for arm64, cross-built,
# its tests and boot run here under qemu (build-static-arm64/)
#   make netboot-test  network boot, install onto a disk and boot from it, under qemu;
#                Secure Boot with Debian's signed shim, GRUB and kernel; the signed UKI
#   make uki     a unified kernel image with the client, signed: KEY=, CERT=, CMDLINE=
#                (docs/uki.md); make uki-test boots one under Secure Boot in qemu

BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DZELVO_WERROR=ON
endif

PACKAGES := cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev libfmt-dev \
	libgtest-dev libbenchmark-dev python3 openssl nginx tinyproxy clang \
	libclang-rt-14-dev clang-format util-linux ca-certificates time \
	zlib1g-dev dpkg-dev busybox-static curl python3-jsonschema

# The static client: Debian's curl source, pinned in tools/curl-source.pin,
# is fetched by make deps into CURL_CACHE (kept out of git) and built there
# with the client. ARCH=NAME builds with cmake/toolchain-NAME.cmake.
STATIC_BUILD ?= build-static
CURL_CACHE ?= .cache/curl
STATIC_CMAKE_FLAGS ?=
ifneq ($(ARCH),)
STATIC_BUILD := build-static-$(ARCH)
STATIC_CMAKE_FLAGS += -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake
endif

# ARCH=arm64: make deps adds Debian's arm64 architecture beside this
# machine's own and installs the cross toolchain, the arm64 libraries of the
# static client and of its tests, and qemu-user, which runs them here.
CROSS_PACKAGES_arm64 := crossbuild-essential-arm64 qemu-user-static libssl-dev:arm64 \
	zlib1g-dev:arm64 libfmt-dev:arm64 libgtest-dev:arm64
PACKAGES += $(CROSS_PACKAGES_$(ARCH))

.PHONY: all deps build test asan tsan demo fuzz bench install clean boot-test format format-check \
	static static-build static-update deb netboot-test wire-soak uki uki-test layer-check

all: build

deps:
	@if [ -n "$(ARCH)" ] && [ "$(ARCH)" != "$$(dpkg --print-architecture)" ] && \
	  ! dpkg --print-foreign-architectures | grep -qx '$(ARCH)'; then \
	  if [ "$$(id -u)" != 0 ]; then echo "Run as root: dpkg --add-architecture $(ARCH)"; exit 1; fi; \
	  echo "Adding Debian's $(ARCH) architecture"; dpkg --add-architecture $(ARCH); \
	fi
	@missing=$$(for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" != 0 ]; then \
	  echo "Missing packages. Run as root: apt-get update && apt-get install -y $$missing"; exit 1; \
	fi; \
	echo "Installing: $$missing"; \
	apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing
	@sh tools/curl-source.sh $(CURL_CACHE)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DZELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

TSAN_BUILD ?= build-tsan
# The test binaries whose code starts threads: the download's copy and
# digest threads, the HTTP client's tests with servers on threads, the
# template engine, which goes on to stacks of its own on threads for deep
# work (its own tests and the record's deep templates), and the commands,
# whose deadlines one thread watches.
TSAN_TESTS ?= download_test http_test template_test v1_template_test command_test

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DZELVO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t (ThreadSanitizer)"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/$$t --gtest_brief=1; \
	done

demo: deps build
	sh examples/demo.sh $(BUILD)/zelvo_client

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

# Every *_fuzz target that the build defines runs for FUZZ_SECONDS, from the
# seeds checked in under tests/fuzz/NAME (which every target must have) and
# its own working corpus under $(FUZZ_BUILD)/corpus; a crash stops the run
# and leaves its input in $(FUZZ_BUILD)/crash-*.
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DZELVO_FUZZ=ON -DZELVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for f in $(FUZZ_BUILD)/*_fuzz; do \
	  name=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  [ -d tests/fuzz/$$name ] || { echo "$$name has no seeds in tests/fuzz/$$name"; exit 1; }; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  status=0; $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
	    -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/$$name tests/fuzz/$$name \
	    >$(FUZZ_BUILD)/$$name.log 2>&1 || status=$$?; \
	  tail -n 3 $(FUZZ_BUILD)/$$name.log; \
	  [ $$status = 0 ] || { echo "$$name found a fault: see $(FUZZ_BUILD)/$$name.log"; exit 1; }; \
	done

BENCH_BUILD ?= build-bench

# The quick benchmarks; the heavier scripts in bench/ (downloads of 1 GiB,
# 200 clients at once, HTTP round trips) are run by hand, see the README.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DZELVO_BENCH=ON -DZELVO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/template_bench
	$(BENCH_BUILD)/render_bench
	sh bench/chain_bench.sh $(BENCH_BUILD)/zelvo_client
	sh bench/commands_bench.sh $(BENCH_BUILD)/zelvo_client

# The static client once it has been built (make static; brought up to
# date first), else the development build; BUILD=DIR on the command line
# picks that tree.
INSTALL_FROM := $(if $(filter command line,$(origin BUILD)),$(BUILD),$(if \
	$(wildcard $(STATIC_BUILD)/zelvo_client),$(STATIC_BUILD),$(BUILD)))

install: $(if $(filter $(BUILD),$(INSTALL_FROM)),build,static-build)
	cmake --install $(INSTALL_FROM) --prefix $(or $(PREFIX),/usr/local) --strip

# Offline once make deps has run: curl's build is part of the client's.
static-build: deps
	@[ -z "$(ARCH)" ] || [ -f cmake/toolchain-$(ARCH).cmake ] || \
	  { echo "ARCH=$(ARCH): no cmake/toolchain-$(ARCH).cmake"; exit 1; }
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DZELVO_STATIC=ON \
	  -DZELVO_CURL_SOURCE_DIR=$(abspath $(CURL_CACHE))/src -DZELVO_CURL_JOBS=$(JOBS) \
	  $(CMAKE_FLAGS) $(STATIC_CMAKE_FLAGS)
	cmake --build $(STATIC_BUILD) -j $(JOBS)

# Every test of the tree against the static client, and the client alone
# in an empty root (tests/static/).
static: static-build
	cd $(STATIC_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The static client, the one CI ships, against a boot server that cuts,
# resets, trickles, redirects and lies at random (tests/wire/wire_soak.py):
# at most SOAK_ATTEMPTS attempts, none started after SOAK_SECONDS; each
# must end by itself in time, leave nothing behind and report success only
# with the whole body. SEED=N repeats the run whose seed was N.
SEED ?=
SOAK_ATTEMPTS ?= 500
SOAK_SECONDS ?= 60

wire-soak: static-build
	python3 tests/wire/wire_soak.py \
	  $(or $(wildcard $(STATIC_BUILD)/emulated/zelvo_client),$(STATIC_BUILD)/zelvo_client) \
	  $(if $(SEED),--seed $(SEED)) --attempts $(SOAK_ATTEMPTS) --seconds $(SOAK_SECONDS)

# Security fixes reach the static client only by a rebuild: this takes the
# newest OpenSSL, zlib, glibc and libstdc++ packages of the mirrors, moves
# the curl pin to Debian's newest curl source (commit tools/curl-source.pin
# afterwards), and builds and tests again.
static-update:
	apt-get update -q
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --only-upgrade \
	  libssl-dev zlib1g-dev libc6-dev libstdc++-12-dev
	sh tools/curl-source.sh --refresh $(CURL_CACHE)
	$(MAKE) static

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(STATIC_BUILD)

# Builds boot images with Debian's initramfs-tools and dracut and our hooks, and
# boots the first under qemu (installs qemu, the kernel and the image tools
# when missing; skips where they cannot be installed, and fails instead when
# CI=true, as every test that cannot run does there).
# ARCH=arm64 boots Debian's arm64 kernel under qemu-system-aarch64 with UEFI
# (tests/boot/arch.sh); dracut copies this machine's own programs into an
# image, so its test is for this machine's architecture only.
boot-test: static-build
	BOOT_ARCH=$(or $(ARCH),amd64) bash tests/boot/boot_test.sh $(STATIC_BUILD)/zelvo_client
ifeq ($(ARCH),)
	bash tests/boot/dracut_test.sh $(STATIC_BUILD)/zelvo_client
endif

# A unified kernel image (boot/uki/uki.sh): systemd's EFI stub with the
# kernel, the boot image and the kernel command line, signed with the
# operator's KEY and CERT (PEM files; the key never belongs in the tree).
# The boot image is INITRD= when given, else one built by initramfs-tools
# with our hook around UKI_CLIENT (the static client by default) and the
# kernel's modules (UKI_MODULES, initramfs-tools' MODULES). KERNEL= picks the
# kernel (default: the newest in /boot); UKI= names the result.
UKI_PACKAGES := systemd-boot-efi sbsigntool binutils initramfs-tools busybox-static openssl
UKI_TEST_PACKAGES := $(UKI_PACKAGES) ovmf qemu-system-x86 dosfstools mtools dnsmasq-base iproute2
UKI ?= $(STATIC_BUILD)/zelvo.efi
UKI_CLIENT ?= $(STATIC_BUILD)/zelvo_client
UKI_MODULES ?= most
KEY ?=
CERT ?=
CMDLINE ?=
KERNEL ?=
INITRD ?=

# $(call install_missing,PACKAGES): installs those not installed yet (as root).
define install_missing
	@missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "Missing packages. Run as root: apt-get install -y $$missing"; exit 1; fi; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing || \
	  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; }; \
	fi
endef

uki: $(if $(INITRD),,$(if $(filter $(STATIC_BUILD)/zelvo_client,$(UKI_CLIENT)),static-build))
	$(call install_missing,$(UKI_PACKAGES))
	bash boot/uki/uki.sh --key "$(KEY)" --cert "$(CERT)" --cmdline "$(CMDLINE)" --out "$(UKI)" \
	  $(if $(KERNEL),--kernel "$(KERNEL)") \
	  $(if $(INITRD),--initrd "$(INITRD)",--client "$(UKI_CLIENT)" --modules "$(UKI_MODULES)")

# Builds a UKI with the static client and the boot test's in-guest server,
# signed with the test key of Debian's ovmf, and boots it under qemu with
# Secure Boot on, by UEFI HTTP boot inside a loopback-only network namespace
# and from a disk: the client's stages and reports, the kernel's lockdown,
# and the firmware's refusal of the image with one byte changed and of one
# signed by a throwaway key (tests/uki/uki_test.sh).
uki-test: static-build
	$(call install_missing,$(UKI_TEST_PACKAGES))
	bash tests/uki/uki_test.sh $(STATIC_BUILD)/zelvo_client

# The Debian package, built with dpkg-buildpackage from a copy of the tree in
# $(BUILD)/deb/ (its results land beside the copy), around the client that
# DEB_CLIENT names: by default the static one, so that the package needs no
# library and an image gets one file. ARCH=arm64: the package for arm64, in
# build-static-arm64/deb/, around the static client built there.
DEB_TREE := $(if $(ARCH),$(STATIC_BUILD),$(BUILD))
DEB_CLIENT ?= $(STATIC_BUILD)/zelvo_client
# zelvo_validate from the same tree as the client (static beside the static one).
DEB_VALIDATE ?= $(dir $(DEB_CLIENT))zelvo_validate
DEB_PACKAGES := dpkg-dev debhelper fakeroot lintian
DEB_VERSION = $(shell dpkg-parsechangelog -l debian/changelog -S Version)
DEB_ARCH := $(or $(ARCH),$(shell dpkg --print-architecture))

deb: $(if $(filter $(STATIC_BUILD)/zelvo_client,$(DEB_CLIENT)),static-build,deps)
	$(call install_missing,$(DEB_PACKAGES))
	rm -rf $(DEB_TREE)/deb && mkdir -p $(DEB_TREE)/deb/zelvo-client
	git ls-files -co --exclude-standard debian boot docs README.md | tar -cf - -T - | tar -xf - -C $(DEB_TREE)/deb/zelvo-client
	built_using=$$(sh tools/built-using.sh $(DEB_CLIENT) $$(dpkg-architecture -a$(DEB_ARCH) -qDEB_HOST_GNU_TYPE 2>/dev/null)-g++) && \
	cd $(DEB_TREE)/deb/zelvo-client && ZELVO_PREBUILT=$(abspath $(DEB_CLIENT)) \
	  ZELVO_PREBUILT_VALIDATE=$(abspath $(DEB_VALIDATE)) ZELVO_BUILT_USING="$$built_using" \
	  DEB_BUILD_OPTIONS=noddebs \
	  dpkg-buildpackage -a$(DEB_ARCH) -b -uc -us -d >../build.log 2>&1 || { tail -n 40 ../build.log; exit 1; }
	lintian --fail-on error,warning \
	  $(DEB_TREE)/deb/zelvo-client_$(DEB_VERSION)_$(DEB_ARCH).deb
	@echo "deb: $(DEB_TREE)/deb/zelvo-client_$(DEB_VERSION)_$(DEB_ARCH).deb"

# Boots the package's images under qemu from the network, each machine inside
# a network namespace of its own, on a LAN there with dnsmasq as its DHCP,
# TFTP and DNS server (the test installs dnsmasq-base with its other
# packages): installs onto a disk and boots the machine from it, under BIOS
# and UEFI, from initramfs-tools' image and dracut's (network-legacy; a
# systemd initrd with systemd-networkd, and with NetworkManager; IPv6 alone),
# failed attempts first and HTTPS with a private CA; and an ephemeral Debian
# (debootstrap, cached in /var/cache/zelvo-netboot/) that boots into systemd
# and runs both stages from the package's unit.
#
# Beside them, each in network namespaces of its own: Secure Boot with
# Debian's signed shim, network GRUB and kernel (OVMF with Microsoft's keys;
# tests/secureboot/), and the signed unified kernel image by UEFI HTTP boot
# (uki-test). The packages of all three are installed first, so that none
# of them runs apt while another does.
NETBOOT_TEST_PACKAGES := qemu-system-x86 ipxe-qemu ovmf initramfs-tools busybox-static extlinux \
	syslinux-common fdisk dosfstools mtools systemd-boot-efi e2fsprogs zstd linux-image-amd64 \
	dracut-core dracut-network isc-dhcp-client debootstrap cpio iproute2 dnsmasq-base python3 openssl \
	sbsigntool $(UKI_TEST_PACKAGES)
NETBOOT_DEB = $(BUILD)/deb/zelvo-client_$(DEB_VERSION)_amd64.deb

netboot-test: deb
	$(call install_missing,$(NETBOOT_TEST_PACKAGES))
	@pids=""; \
	bash tests/netboot/netboot_test.sh $(NETBOOT_DEB) & pids="$$pids $$!"; \
	bash tests/secureboot/secureboot_test.sh $(NETBOOT_DEB) & pids="$$pids $$!"; \
	bash tests/uki/uki_test.sh $(STATIC_BUILD)/zelvo_client & pids="$$pids $$!"; \
	status=0; for pid in $$pids; do wait $$pid || status=1; done; exit $$status

# Every C++ source of ours, formatted by the .clang-format at the root.
FORMAT_SOURCES = $(shell git ls-files '*.cc' '*.h' 2>/dev/null)

format:
	clang-format -i $(FORMAT_SOURCES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_SOURCES) && echo "format: clean"

# The includes of cmd/, nextboot/, util/, tests/ and bench/ against the
# layers table of docs/architecture.md (tools/layer_check), and the check's
# own test.
layer-check:
	@python3 tools/layer_check_test.py -q
	@python3 tools/layer_check && echo "layers: clean"
