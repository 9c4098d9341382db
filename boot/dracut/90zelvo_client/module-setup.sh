#!/bin/bash
# dracut module: puts zelvo_client into the boot image and starts it once
# per boot stage (see zelvo_client-stages.sh and zelvo_client-cmdline.sh).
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

check() {
    if [[ -z $(zelvo_client_path) ]]; then
        derror "zelvo_client: ${ZELVO_CLIENT:-zelvo_client} not found (set ZELVO_CLIENT or run make install)"
        return 1
    fi
    # Only when asked for.
    return 255
}

depends() {
    # The network module comes with dracut-network. Without it the client
    # reaches only file:// actions and a boot server on the loopback.
    local d
    for d in "${dracutbasedir:-/usr/lib/dracut}"/modules.d/[0-9][0-9]network; do
        [[ -d $d ]] && echo network && break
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
    inst_multiple cat mkdir rm tee sync sleep
    inst_multiple -o ip reboot poweroff
    if [[ -f /etc/zelvo_client.conf ]]; then
        inst_simple /etc/zelvo_client.conf
    elif [[ -n ${ZELVO_CLIENT_OPTIONS:-} ]]; then
        printf 'ZELVO_CLIENT_OPTIONS=%q\n' "$ZELVO_CLIENT_OPTIONS" > "$initdir/etc/zelvo_client.conf"
    fi
    inst_hook cmdline 20 "$moddir/zelvo_client-cmdline.sh"
    inst_hook pre-mount 50 "$moddir/zelvo_client-stages.sh"
}
