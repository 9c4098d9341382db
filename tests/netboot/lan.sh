# lan.sh: a private LAN for the network boot tests (sourced by bash, as
# root, inside a network namespace of the test's own that holds only a
# loopback). A bridge with the server's addresses, one tap device per qemu
# network card on it, and dnsmasq bound to the bridge alone as the
# network's DHCPv4, DHCPv6, router advertisement, TFTP and DNS server: what
# an operator's boot network gives, with nothing of the machine's own
# networks, resolver or configuration in it (dnsmasq reads only the file
# written here: no /etc/dnsmasq.conf, /etc/hosts or /etc/resolv.conf, and it
# forwards no query).
#
#   lan_up DIR [OPTION...]  checks that the namespace holds only a loopback,
#       makes the bridge and starts dnsmasq, its files in DIR: dnsmasq.conf,
#       dnsmasq.pid, dnsmasq.leases and dnsmasq.log (every DHCP exchange,
#       TFTP transfer and DNS query). Options:
#         --v4               IPv4: the bridge has $LAN_V4 (/24), DHCPv4 hands
#                            out $LAN_V4_RANGE, itself the router and name
#                            server
#         --v6               IPv6: the bridge has $LAN_V6 (/64), router
#                            advertisements (managed: addresses by DHCPv6;
#                            the prefix also for SLAAC, and the name server
#                            in RDNSS) and DHCPv6 from $LAN_V6_RANGE, itself
#                            the name server
#                            (at least one of --v4 and --v6)
#         --tftp-root DIR    TFTP serves DIR (read only)
#         --boot-file FILE   iPXE (DHCPv4 option 175, DHCPv6 user class
#                            "iPXE") is told to fetch FILE by TFTP: its
#                            DHCPv4 file name, its DHCPv6 boot file URL
#                            tftp://[$LAN_V6]/FILE
#         --pxe-file FILE    a UEFI x86-64 firmware's own PXE (client
#                            architecture 7, not iPXE) is told to fetch FILE
#                            by TFTP: its DHCPv4 file name
#         --http-boot URL    UEFI HTTP boot (vendor class "HTTPClient") is
#                            told to fetch URL: http://... over DHCPv4 (OVMF
#                            then boots it, by name too), http://[...]...
#                            over DHCPv6 (OVMF 2022.11 does not take that
#                            answer: it lacks the vendor class option,
#                            which dnsmasq cannot send in OVMF's form)
#         --host NAME=ADDR[,ADDR]  DNS: NAME has these addresses (an A and/or
#                            AAAA record each); names in NAME's domain that
#                            are not given do not exist
#         --tap NAME         a tap device NAME on the bridge (as lan_tap)
#   lan_tap NAME            a tap device NAME on the bridge, for qemu's
#                           -netdev tap,ifname=NAME,script=no,downscript=no
#   lan_check               fails unless the namespace holds only the
#                           loopback, the bridge and the taps made here (run
#                           it before qemu starts)
#   lan_down                stops dnsmasq and removes the devices (safe to
#                           call twice, and under set -e); lan_up sets it as
#                           the shell's EXIT trap (replacing one set before:
#                           a caller with its own trap calls lan_down there)
#
# Uses fail and log of tests/boot/lib.sh. Needs dnsmasq (dnsmasq-base) and
# ip (iproute2). For example, UEFI HTTP boot of an image by name, in a
# shell started with unshare --net --mount --fork:
#   . tests/boot/lib.sh; . tests/netboot/lan.sh
#   lan_up "$dir" --v4 --http-boot http://boot.zelvo.test:8080/boot.efi \
#       --host "boot.zelvo.test=$LAN_V4" --tap ztap0
#   (an HTTP server on $LAN_V4:8080)
#   lan_check
#   qemu-system-x86_64 ... -netdev tap,id=n0,ifname=ztap0,script=no,downscript=no \
#       -device virtio-net-pci,netdev=n0,romfile=,bootindex=1
#   lan_down

LAN_BRIDGE=zlan0
LAN_V4=192.168.77.1
LAN_V4_RANGE=192.168.77.100,192.168.77.199
LAN_V6=fd77::1
LAN_V6_RANGE=fd77::100,fd77::1ff
LAN_DIR=
LAN_HAS_V4=0
LAN_HAS_V6=0
LAN_TAPS=()
LAN_DNSMASQ_PID=

# lan_devices: the namespace's network devices, one name a line.
lan_devices() {
	ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'
}

lan_tap() {
	local name=$1
	ip tuntap add dev "$name" mode tap || fail "lan: could not make the tap $name"
	# A bridge port has no address of its own, not even a link-local one.
	echo 1 >"/proc/sys/net/ipv6/conf/$name/disable_ipv6"
	ip link set dev "$name" master "$LAN_BRIDGE" || fail "lan: could not put $name on the bridge"
	ip link set dev "$name" up
	LAN_TAPS+=("$name")
}

lan_check() {
	local expect got
	expect=$(printf '%s\n' lo "$LAN_BRIDGE" "${LAN_TAPS[@]}" | sort)
	got=$(lan_devices | sort)
	[ "$got" = "$expect" ] || fail "lan: the namespace holds $(echo $got), not $(echo $expect)"
	# No address but the bridge's and the loopback's.
	got=$(ip -o addr show | awk '$2 != "lo" && $2 != "'"$LAN_BRIDGE"'" { print $2, $4 }')
	[ -z "$got" ] || fail "lan: addresses outside the bridge: $got"
	# An IPv6-only network has no IPv4 address on the bridge, and the
	# other way round.
	[ "$LAN_HAS_V4" = 1 ] || ! ip -o -4 addr show dev "$LAN_BRIDGE" | grep -q . ||
		fail "lan: the bridge has an IPv4 address on an IPv6-only network"
	[ "$LAN_HAS_V6" = 1 ] || ! ip -o -6 addr show dev "$LAN_BRIDGE" | grep -q . ||
		fail "lan: the bridge has an IPv6 address on an IPv4-only network"
}

lan_up() {
	LAN_DIR=$1
	shift
	local v4=0 v6=0 tftp_root="" boot_file="" pxe_file="" http_boot="" hosts=() taps=() tap host name
	while [ $# -gt 0 ]; do
		case "$1" in
		--v4) v4=1 ;;
		--v6) v6=1 ;;
		--tftp-root) tftp_root=$2 && shift ;;
		--boot-file) boot_file=$2 && shift ;;
		--pxe-file) pxe_file=$2 && shift ;;
		--http-boot) http_boot=$2 && shift ;;
		--host) hosts+=("$2") && shift ;;
		--tap) taps+=("$2") && shift ;;
		*) fail "lan_up: unknown option $1" ;;
		esac
		shift
	done
	[ "$v4$v6" != 00 ] || fail "lan_up: neither --v4 nor --v6"
	LAN_HAS_V4=$v4 LAN_HAS_V6=$v6
	command -v dnsmasq >/dev/null || fail "lan: no dnsmasq"
	ip link set lo up
	[ "$(lan_devices)" = lo ] || fail "lan: the namespace holds more than a loopback: $(echo $(lan_devices))"
	ip link add "$LAN_BRIDGE" type bridge forward_delay 0 stp_state 0 ||
		fail "lan: could not make the bridge $LAN_BRIDGE"
	trap 'lan_down' EXIT
	for tap in "${taps[@]}"; do lan_tap "$tap"; done
	# No IPv6 on a network that has none: not even a link-local address.
	# Where it has IPv6, the server's address is the one given here, not
	# one made from the prefix of its own router advertisements.
	if [ "$v6" = 1 ]; then
		echo 0 >"/proc/sys/net/ipv6/conf/$LAN_BRIDGE/accept_ra"
		echo 0 >"/proc/sys/net/ipv6/conf/$LAN_BRIDGE/autoconf"
	else
		echo 1 >"/proc/sys/net/ipv6/conf/$LAN_BRIDGE/disable_ipv6"
	fi
	ip link set dev "$LAN_BRIDGE" up
	# The bridge's own addresses: dnsmasq binds to them at once (no DAD).
	[ "$v4" = 1 ] && ip addr add "$LAN_V4/24" dev "$LAN_BRIDGE"
	[ "$v6" = 1 ] && ip -6 addr add "$LAN_V6/64" dev "$LAN_BRIDGE" nodad

	local conf=$LAN_DIR/dnsmasq.conf
	{
		echo "# The test's LAN: only $LAN_BRIDGE, nothing from the host's files."
		echo "interface=$LAN_BRIDGE"
		echo "bind-interfaces"
		echo "except-interface=lo"
		echo "no-resolv"
		echo "no-hosts"
		echo "no-poll"
		# The test's directories are root's alone (mode 0700), and TFTP
		# reads files there: dnsmasq stays root, in this namespace only.
		echo "user=root"
		echo "pid-file=$LAN_DIR/dnsmasq.pid"
		echo "dhcp-leasefile=$LAN_DIR/dnsmasq.leases"
		echo "log-facility=$LAN_DIR/dnsmasq.log"
		echo "log-queries"
		echo "log-dhcp"
		echo "dhcp-authoritative"
		if [ "$v4" = 1 ]; then
			echo "dhcp-range=$LAN_V4_RANGE,255.255.255.0,1h"
		fi
		if [ "$v6" = 1 ]; then
			echo "enable-ra"
			echo "dhcp-range=$LAN_V6_RANGE,slaac,64,1h"
			echo "dhcp-option=option6:dns-server,[$LAN_V6]"
		fi
		for host in "${hosts[@]}"; do
			name=${host%%=*}
			echo "host-record=$name,${host#*=}"
			# Nothing else in the name's domain, and no query goes out.
			case "$name" in *.*) echo "local=/${name#*.}/" ;; esac
		done
		if [ -n "$tftp_root" ]; then
			echo "enable-tftp"
			echo "tftp-root=$tftp_root"
		fi
		if [ -n "$boot_file" ]; then
			# Only iPXE gets the script: a firmware's own PXE would not run it.
			echo "dhcp-match=set:ipxe,175"
			echo "dhcp-userclass=set:ipxe6,iPXE"
			[ "$v4" = 1 ] && echo "dhcp-boot=tag:ipxe,$boot_file"
			[ "$v6" = 1 ] && echo "dhcp-option=tag:ipxe6,option6:bootfile-url,tftp://[$LAN_V6]/$boot_file"
		fi
		if [ -n "$pxe_file" ]; then
			echo "dhcp-match=set:efi-x86_64,option:client-arch,7"
			echo "dhcp-match=set:ipxe,175"
			echo "dhcp-boot=tag:efi-x86_64,tag:!ipxe,$pxe_file"
		fi
		if [ -n "$http_boot" ]; then
			# UEFI HTTP boot: the firmware asks with the vendor class
			# HTTPClient, and takes the answer only with it echoed.
			echo "dhcp-vendorclass=set:httpboot,HTTPClient"
			echo "dhcp-vendorclass=set:httpboot6,enterprise:343,HTTPClient"
			case "$http_boot" in
			http://\[* | https://\[*)
				echo "dhcp-option=tag:httpboot6,option6:bootfile-url,$http_boot"
				;;
			*)
				echo "dhcp-option-force=tag:httpboot,60,HTTPClient"
				echo "dhcp-boot=tag:httpboot,$http_boot"
				;;
			esac
		fi
	} >"$conf"
	dnsmasq --conf-file="$conf" --keep-in-foreground 2>"$LAN_DIR/dnsmasq.err" &
	LAN_DNSMASQ_PID=$!
	local _
	for _ in $(seq 50); do
		[ -s "$LAN_DIR/dnsmasq.pid" ] && grep -q 'started, version' "$LAN_DIR/dnsmasq.log" 2>/dev/null && break
		kill -0 "$LAN_DNSMASQ_PID" 2>/dev/null || break
		sleep 0.1
	done
	kill -0 "$LAN_DNSMASQ_PID" 2>/dev/null && [ -s "$LAN_DIR/dnsmasq.pid" ] ||
		fail "lan: dnsmasq did not start: $(cat "$LAN_DIR/dnsmasq.err" "$LAN_DIR/dnsmasq.log" 2>/dev/null | tail -n 5)"
}

lan_down() {
	local tap
	if [ -n "$LAN_DNSMASQ_PID" ]; then
		kill "$LAN_DNSMASQ_PID" 2>/dev/null || true
		wait "$LAN_DNSMASQ_PID" 2>/dev/null || true
		LAN_DNSMASQ_PID=
	fi
	for tap in "${LAN_TAPS[@]}"; do ip link del "$tap" 2>/dev/null || true; done
	LAN_TAPS=()
	ip link del "$LAN_BRIDGE" 2>/dev/null || true
}
