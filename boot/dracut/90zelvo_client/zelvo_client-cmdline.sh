#!/bin/sh
# dracut cmdline hook: prepares the boot for zelvo_client's stages (run by
# zelvo_client-stages.sh in pre-mount), as the initramfs-tools boot script
# does:
#   - the network: with ip=, or with only BOOTIF (DHCP on the device whose
#     address it names), rd.neednet=1 is added, so that dracut's network
#     module brings the device up (waiting rd.net.timeout.carrier for its
#     carrier) and the initqueue waits for it;
#   - systemd-networkd reads ip= from the kernel command line itself but
#     knows no BOOTIF: with only BOOTIF, a .network file asks for DHCP on the
#     device with that address (written before systemd-networkd starts);
#   - an installer boots without root=: dracut would stop here. The boot
#     goes on to the stages; what comes after them is zelvo.after's
#     ("boot" needs a root= after all).

zelvo_cmdline_has() {
    case " $(cat /proc/cmdline) " in
        *" $1 "* | *" $1="*) return 0 ;;
    esac
    return 1
}

# zelvo_bootif_network: DHCP for systemd-networkd on the device whose
# address BOOTIF (01-aa-bb-cc-dd-ee-ff, as PXE loaders pass it) names.
zelvo_bootif_network() {
    zelvo_mac=
    for zelvo_word in $(cat /proc/cmdline); do
        case "$zelvo_word" in
            BOOTIF=??-??-??-??-??-??-??) zelvo_mac=${zelvo_word#BOOTIF=???} ;;
            BOOTIF=??-??-??-??-??-??) zelvo_mac=${zelvo_word#BOOTIF=} ;;
        esac
    done
    [ -n "$zelvo_mac" ] || return 0
    mkdir -p /run/systemd/network
    {
        echo "[Match]"
        echo "MACAddress=$(echo "$zelvo_mac" | sed 's/-/:/g')"
        echo "[Network]"
        echo "DHCP=ipv4"
    } > /run/systemd/network/90-zelvo_client-bootif.network
    unset zelvo_mac zelvo_word
}

if zelvo_cmdline_has zelvo.stage1 || zelvo_cmdline_has zelvo.stage2; then
    if [ -z "$root" ]; then
        root=zelvo_client:none
        rootok=1
    fi
    if zelvo_cmdline_has ip || zelvo_cmdline_has BOOTIF; then
        mkdir -p /etc/cmdline.d
        zelvo_has_rd_neednet=
        zelvo_cmdline_has rd.neednet && zelvo_has_rd_neednet=1
        {
            [ -n "$zelvo_has_rd_neednet" ] || echo rd.neednet=1
            zelvo_cmdline_has ip || echo ip=dhcp
        } > /etc/cmdline.d/90-zelvo_client.conf
        unset zelvo_has_rd_neednet
        if [ -x /usr/lib/systemd/systemd-networkd ] && ! zelvo_cmdline_has ip; then
            zelvo_bootif_network
        fi
    fi
fi
