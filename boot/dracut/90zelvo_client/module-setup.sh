#!/bin/bash
# dracut module: puts zelvo_client into the boot image and starts it once
# per boot stage (see zelvo_client-stages.sh).
#
# Not part of a default image: add it with --add zelvo_client or
# add_dracutmodules+=" zelvo_client " in /etc/dracut.conf.d/. The client is
# taken from $ZELVO_CLIENT when that is set, else from the first of
# /usr/local/sbin, /usr/sbin and /sbin that holds one.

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
    local client bundle=/etc/ssl/certs/ca-certificates.crt
    client=$(zelvo_client_path)
    # inst_binary copies every shared library the client links, too.
    inst_binary "$client" /usr/sbin/zelvo_client || return 1
    # HTTPS: libcurl verifies servers against this bundle.
    if [[ -f $bundle ]]; then
        inst_simple "$bundle"
    else
        dwarn "zelvo_client: $bundle not found (install ca-certificates); HTTPS will fail at boot"
    fi
    inst_multiple cat mkdir rm tee
    [[ -f /etc/zelvo_client.conf ]] && inst_simple /etc/zelvo_client.conf
    inst_multiple -o ip
    inst_hook pre-mount 50 "$moddir/zelvo_client-stages.sh"
}
