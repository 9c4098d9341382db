#!/bin/bash
# dracut module: puts zelvo_client into the boot image and starts it once
# per boot stage (see zelvo_client-stages.sh and zelvo_client-cmdline.sh):
# in an image without systemd from a pre-mount hook, in a systemd image from
# zelvo_client-stages.service, after network-online.target. Fails the
# image's build, naming the packages, when the host lacks what the image
# needs (procps for the network module, dbus beside systemd, an init).
#
# Not part of a default image: add it with --add zelvo_client or
# add_dracutmodules+=" zelvo_client " in /etc/dracut.conf.d/ (the Debian
# package does so in /etc/dracut.conf.d/zelvo_client.conf). Settings, in a
# file of /etc/dracut.conf.d/, the same as the initramfs-tools hook's:
#   ZELVO_CLIENT          the client to copy (also taken from the
#                         environment); else the first of /usr/local/sbin,
#                         /usr/sbin and /sbin that holds one
#   ZELVO_CLIENT_OPTIONS  options for both stages; written to the image's
#                         /etc/zelvo_client.conf (a host's
#                         /etc/zelvo_client.conf is copied as it is instead)
#   ZELVO_CA_CERTS        PEM files of further certificate authorities (a
#                         private CA), added to the image's bundle only
#   ZELVO_COPY_EXEC       further programs to copy with their libraries,
#                         each replacing a busybox applet of the same name

zelvo_client_path() {
    local dir
    if [[ -n ${ZELVO_CLIENT:-} ]]; then
        [[ -f $ZELVO_CLIENT && -x $ZELVO_CLIENT ]] && echo "$ZELVO_CLIENT"
        return
    fi
    for dir in /usr/local/sbin /usr/sbin /sbin; do
        if [[ -f $dir/zelvo_client && -x $dir/zelvo_client ]]; then
            echo "$dir/zelvo_client"
            return
        fi
    done
}

# zelvo_missing_packages: the Debian packages that this host lacks for an
# image that runs the stages; dracut's own messages about them name neither
# the program nor the package.
zelvo_missing_packages() {
    local missing=()
    command -v tee > /dev/null || missing+=(coreutils)
    # The network module and network-legacy look for pgrep.
    if [[ -d ${dracutbasedir:-/usr/lib/dracut}/modules.d/40network ]]; then
        command -v pgrep > /dev/null || missing+=(procps)
    fi
    # halt, reboot and poweroff: dracut's shutdown and systemd modules.
    command -v reboot > /dev/null && command -v poweroff > /dev/null ||
        missing+=("an init package (systemd-sysv or sysvinit-core)")
    # A systemd image's network (systemd-networkd, NetworkManager) talks dbus.
    if [[ -x ${systemdutildir:-/usr/lib/systemd}/systemd && " ${omit_dracutmodules:-} " != *" systemd "* ]]; then
        command -v dbus-daemon > /dev/null || command -v dbus-broker > /dev/null ||
            missing+=(dbus)
    fi
    echo "${missing[*]}"
}

check() {
    local missing
    if [[ -z $(zelvo_client_path) ]]; then
        derror "zelvo_client: ${ZELVO_CLIENT:-zelvo_client} not found (set ZELVO_CLIENT or run make install)"
        return 1
    fi
    missing=$(zelvo_missing_packages)
    if [[ -n $missing ]]; then
        derror "zelvo_client: the boot image needs packages that are not installed: $missing"
        return 1
    fi
    # Only when asked for.
    return 255
}

depends() {
    # The network module comes with dracut-network. Without it the client
    # reaches only file:// actions and a boot server on the loopback.
    local d nm
    for d in "${dracutbasedir:-/usr/lib/dracut}"/modules.d/[0-9][0-9]network; do
        [[ -d $d ]] || continue
        # Where systemd is installed, the network module takes
        # systemd-networkd, which an image without systemd cannot hold
        # ("depends on 'network', which can't be installed"): there it is
        # network-legacy, unless NetworkManager is installed.
        nm=$(ls /usr/libexec/nm-initrd-generator /usr/lib/nm-initrd-generator \
            /usr/lib/NetworkManager/nm-initrd-generator 2> /dev/null)
        if [[ " ${omit_dracutmodules:-} " == *" systemd "* && -z $nm ]]; then
            echo network-legacy
        fi
        echo network
        break
    done
    return 0
}

installkernel() {
    # Part of the environment that boot actions may rely on; neither loaded
    # nor used by the client itself. Not every kernel build has both.
    local module
    for module in dummy 842; do
        if modprobe --set-version="$kernel" --quiet --show-depends "$module" > /dev/null 2>&1; then
            hostonly='' instmods "$module"
        else
            dinfo "zelvo_client: kernel $kernel has no module $module; skipped"
        fi
    done
    return 0
}

install() {
    local client bundle=/etc/ssl/certs/ca-certificates.crt ca tool dir place
    client=$(zelvo_client_path)
    # inst_binary copies every shared library the client links, too.
    inst_binary "$client" /usr/sbin/zelvo_client || return 1
    # HTTPS: the client verifies servers against this bundle.
    for ca in ${ZELVO_CA_CERTS:-}; do
        if [[ ! -f $ca || ! -r $ca ]] || ! grep -q -- '-----BEGIN CERTIFICATE-----' "$ca"; then
            dfatal "zelvo_client: ZELVO_CA_CERTS: $ca is not a readable PEM certificate"
            return 1
        fi
    done
    if [[ -n ${ZELVO_CA_CERTS:-} ]]; then
        # Written as a new file: whatever the image's copy was (dracut may
        # hard-link files), the host's bundle stays as it is.
        mkdir -p "$initdir${bundle%/*}"
        {
            [[ -f $bundle ]] && cat "$bundle"
            for ca in $ZELVO_CA_CERTS; do
                cat "$ca"
                echo
            done
        } > "$initdir$bundle.zelvo" && mv -f "$initdir$bundle.zelvo" "$initdir$bundle" || {
            dfatal "zelvo_client: could not write the image's CA bundle"
            return 1
        }
    elif [[ -f $bundle ]]; then
        inst_simple "$bundle"
    else
        dwarn "zelvo_client: $bundle not found (install ca-certificates); HTTPS will fail at boot"
    fi
    # Install tools: a busybox applet of the same name would shadow them.
    for tool in ${ZELVO_COPY_EXEC:-}; do
        if [[ ! -f $tool || ! -x $tool ]]; then
            dfatal "zelvo_client: ZELVO_COPY_EXEC: $tool is not an executable file"
            return 1
        fi
        for dir in /bin /sbin /usr/bin /usr/sbin; do
            place=$initdir$dir/${tool##*/}
            if [[ -L $place && $(readlink "$place") == *busybox ]] ||
                [[ -e $place && -e $initdir/usr/bin/busybox && $place -ef $initdir/usr/bin/busybox ]]; then
                rm -f "$place"
            fi
        done
        inst_binary "$tool" || return 1
    done
    inst_multiple cat mkdir mv rm tee sync sleep
    inst_multiple -o ip reboot poweroff
    if [[ -f /etc/zelvo_client.conf ]]; then
        inst_simple /etc/zelvo_client.conf
    elif [[ -n ${ZELVO_CLIENT_OPTIONS:-} ]]; then
        printf 'ZELVO_CLIENT_OPTIONS=%q\n' "$ZELVO_CLIENT_OPTIONS" > "$initdir/etc/zelvo_client.conf"
    fi
    inst_hook cmdline 20 "$moddir/zelvo_client-cmdline.sh"
    if dracut_module_included systemd; then
        # A systemd image runs no pre-mount hook after the network: its
        # network back-end (systemd-networkd, NetworkManager) brings the
        # network up beside the hooks. A unit waits for network-online.
        inst_simple "$moddir/zelvo_client-stages.sh" /usr/lib/zelvo_client/zelvo_client-stages.sh
        inst_simple "$moddir/zelvo_client-stages.service" \
            "${systemdsystemunitdir:-/usr/lib/systemd/system}/zelvo_client-stages.service"
        $SYSTEMCTL -q --root "$initdir" enable zelvo_client-stages.service || {
            dfatal "zelvo_client: could not enable zelvo_client-stages.service in the image"
            return 1
        }
    else
        inst_hook pre-mount 50 "$moddir/zelvo_client-stages.sh"
    fi
}
