# The boot test's settings for each architecture (sourced by bash after
# lib.sh, with $top set). BOOT_ARCH names the architecture of the client and
# the guest by Debian's name:
#   amd64 (default): Debian's installed kernel and an image by mkinitramfs,
#       booted by qemu-system-x86_64; two serial ports.
#   arm64: Debian's arm64 kernel and static busybox, downloaded with apt
#       (make deps ARCH=arm64 adds the architecture) into a cache in the
#       clone, an image assembled by foreign_image.sh, booted by
#       qemu-system-aarch64 (-machine virt, TCG) with UEFI firmware; the
#       console on the PL011 serial port, the reports on a virtio console.
#       Outside the guest the client runs under qemu-user.
# Each arch_* function below does its part for the architecture chosen.

boot_arch=${BOOT_ARCH:-amd64}
case "$boot_arch" in
amd64)
	boot_tools=(qemu-system-x86_64:qemu-system-x86 mkinitramfs:initramfs-tools)
	console=ttyS0
	reports_port=/dev/ttyS1
	image_modules=""
	firmware_karg_map="" firmware_karg_json="" firmware_karg_form=""
	;;
arm64)
	boot_tools=(qemu-system-aarch64:qemu-system-arm qemu-aarch64-static:qemu-user-static
		depmod:kmod dpkg-deb:dpkg apt-get:apt)
	console=ttyAMA0
	reports_port=/dev/hvc0
	# Modules in Debian's arm64 kernel: the virtio console and its transport.
	image_modules="virtio_mmio virtio_console"
	firmware=/usr/share/qemu-efi-aarch64/QEMU_EFI.fd
	# The firmware (edk2) appends " initrd=initrd" to the command line of a
	# kernel that it loads with an initrd from qemu: the client takes it for
	# a kernel parameter, which sorts between console and panic in the
	# listings that the test expects.
	firmware_karg_map="initrd:initrd "
	firmware_karg_json='        "initrd": "initrd",
'
	firmware_karg_form='++++++++%22initrd%22%3A+%22initrd%22%2C%0A'
	emulator=qemu-aarch64-static
	boot_cache=${ZELVO_BOOT_CACHE:-$top/.cache/boot-$boot_arch}
	# TCG runs an arm64 guest several times slower than an x86-64 one.
	boot_timeout=${BOOT_TIMEOUT:-300}
	;;
*) skip "BOOT_ARCH=$boot_arch: the boot test knows amd64 and arm64" ;;
esac
boot_tools+=(lsinitramfs:initramfs-tools-core busybox:busybox-static cpio:cpio openssl:openssl
	python3:python3)

# arch_setup: what need_tools cannot see (the firmware), after it.
arch_setup() {
	[ "$boot_arch" = amd64 ] && return 0
	need_files "$firmware:qemu-efi-aarch64"
	dpkg --print-foreign-architectures | grep -qx "$boot_arch" ||
		skip "Debian's $boot_arch packages are not set up here (make deps ARCH=$boot_arch adds them)"
	mkdir -p "$boot_cache"
}

# fetch_deb PACKAGE: prints the path of Debian's package PACKAGE for the
# architecture in the cache: the candidate version, reused while its SHA-256
# is that of the mirror's index, else downloaded (apt checks it against the
# signed index).
fetch_deb() {
	local pkg=$1:$boot_arch info file sum tmp old
	info=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null) || return 1
	file=$(sed -n 's/^Filename: //p' <<<"$info")
	file=$boot_cache/${file##*/}
	sum=$(sed -n 's/^SHA256: //p' <<<"$info")
	[ -n "$sum" ] || return 1
	if ! echo "$sum  $file" | sha256sum -c --status 2>/dev/null; then
		log "downloading $pkg"
		tmp=$(mktemp -d "$boot_cache/download.XXXXXX")
		(cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg") >&2 &&
			mv "$tmp"/*.deb "$file" && echo "$sum  $file" | sha256sum -c --status ||
			{
				rm -rf "$tmp"
				return 1
			}
		rm -rf "$tmp"
		# Earlier versions of the package go, unpacked or not.
		for old in "$boot_cache/${1}_"*; do
			[ "$old" = "$file" ] || rm -rf "$old"
		done
	fi
	echo "$file"
}

# unpack_deb FILE: prints the directory into which FILE is unpacked (once).
unpack_deb() {
	local dir=${1%.deb}
	if [ ! -e "$dir/.unpacked" ]; then
		rm -rf "$dir"
		dpkg-deb -x "$1" "$dir" && touch "$dir/.unpacked" || return 1
	fi
	echo "$dir"
}

# arch_kernel: sets kver, vmlinuz and modroot (the root that holds
# lib/modules/$kver: "" for this machine's own).
arch_kernel() {
	if [ "$boot_arch" = amd64 ]; then
		kver=$(debian_kernel) || skip "no Debian kernel (linux-image-amd64) could be installed"
		vmlinuz=/boot/vmlinuz-$kver
		modroot=""
		return 0
	fi
	local meta pkg deb
	meta=$(apt-cache show --no-all-versions "linux-image-$boot_arch:$boot_arch" 2>/dev/null) ||
		skip "no linux-image-$boot_arch among Debian's $boot_arch packages"
	pkg=$(sed -n 's/^Depends: \([^ ,]*\).*/\1/p' <<<"$meta")
	deb=$(fetch_deb "$pkg") || skip "could not download $pkg:$boot_arch"
	modroot=$(unpack_deb "$deb") || fail "could not unpack $deb"
	kver=$(cd "$modroot/lib/modules" && ls)
	vmlinuz=$modroot/boot/vmlinuz-$kver
	[ -r "$vmlinuz" ] && [ -d "$modroot/lib/modules/$kver/kernel" ] || fail "$deb holds no kernel $kver"
	[ -f "$modroot/lib/modules/$kver/modules.dep" ] || depmod -b "$modroot" "$kver" ||
		fail "depmod failed for $kver"
}

# arch_image CONFDIR IMAGE LOG: builds the image for $kver (with ZELVO_CLIENT
# and ZELVO_TEST_GUEST in the environment), its messages in LOG.
arch_image() {
	if [ "$boot_arch" = amd64 ]; then
		mkinitramfs -d "$1" -o "$2" "$kver" >"$3" 2>&1
		return
	fi
	local bb
	bb=$(fetch_deb busybox-static) || skip "could not download busybox-static:$boot_arch"
	bb=$(unpack_deb "$bb") || fail "could not unpack busybox-static:$boot_arch"
	ZELVO_EMULATOR=$(command -v "$emulator") ZELVO_TARGET_ARCH=$boot_arch \
		ZELVO_TARGET_GNU_TYPE=$(dpkg-architecture -a "$boot_arch" -q DEB_HOST_GNU_TYPE 2>/dev/null) \
		bash "$here/foreign_image.sh" "$1" "$kver" "$modroot" "$bb/bin/busybox" "$2" >"$3" 2>&1
}

# arch_in_root ROOT: sets in_root, the words that start a program of the
# unpacked image ROOT from this machine inside chroot ROOT.
arch_in_root() {
	in_root=()
	[ "$boot_arch" = amd64 ] && return 0
	mkdir -p "$1/usr/libexec"
	cp "$(command -v "$emulator")" "$1/usr/libexec/emulator"
	in_root=(/usr/libexec/emulator)
}

# arch_qemu NAME: sets qemu_cmd, the machine that boots the image with
# NAME.console and NAME.reports (under $work) as its two ports.
arch_qemu() {
	local console_file=$work/$1.console reports_file=$work/$1.reports
	if [ "$boot_arch" = amd64 ]; then
		qemu_cmd=(qemu-system-x86_64 -accel tcg -serial "file:$console_file" -serial "file:$reports_file")
		return 0
	fi
	qemu_cmd=(qemu-system-aarch64 -machine virt -cpu cortex-a57 -accel tcg -bios "$firmware"
		-serial "file:$console_file" -device virtio-serial-device
		-chardev "file,id=reports,path=$reports_file" -device virtconsole,chardev=reports)
}
