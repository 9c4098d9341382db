#!/bin/sh
# dracut cmdline hook: prepares the boot for zelvo_client's stages (run by
# zelvo_client-stages.sh in pre-mount), as the initramfs-tools boot script
# does:
#   - the network: with ip=, or with only BOOTIF (DHCP on the device whose
#     address it names), rd.neednet=1 is added, so that dracut's network
#     module brings the device up (waiting rd.net.timeout.carrier for its
#     carrier) and the initqueue waits for it;
#   - an installer boots without root=: dracut would stop here. The boot
#     goes on to the stages; what comes after them is zelvo.after's
#     ("boot" needs a root= after all).

zelvo_cmdline_has() {
    case " $(cat /proc/cmdline) " in
        *" $1 "* | *" $1="*) return 0 ;;
    esac
    return 1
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
    fi
fi
