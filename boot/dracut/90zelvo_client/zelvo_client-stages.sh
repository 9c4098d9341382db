#!/bin/sh
# dracut pre-mount hook: runs zelvo_client once per boot stage.
#
#   stage 1, when the kernel parameter zelvo.stage1 is present:
#       zelvo_client -action zelvo.stage1 -add-kargs
#   stage 2, when the kernel parameter zelvo.stage2 is present:
#       zelvo_client
#
# Both report to the URL in zelvo.report. Each stage's standard output (the
# kernel-parameter line printed after every load, and the output of the
# stage's commands) is kept in /run/zelvo_client/stageN.out, where the next
# stage and the booted system can read it, and is shown on the console.
# ZELVO_CLIENT_OPTIONS, set in /etc/zelvo_client.conf of the image, adds
# options to both stages (for example -retry=false). For a boot server on
# the network, include the network module and boot with rd.neednet=1.

zelvo_client=/usr/sbin/zelvo_client
zelvo_outdir=/run/zelvo_client

# True when the kernel command line holds the parameter $1, with or without
# a value. Words are separated by single spaces, as the client reads them.
zelvo_has_karg() {
    case " $(cat /proc/cmdline) " in
        *" $1 "* | *" $1="*) return 0 ;;
    esac
    return 1
}

# zelvo_run_stage N [OPTION...]
zelvo_run_stage() {
    zelvo_stage=$1
    shift
    zelvo_out="$zelvo_outdir/stage$zelvo_stage.out"
    info "Running zelvo_client stage $zelvo_stage"
    # Shown as it comes: a stage that gives up ends in a reboot.
    # shellcheck disable=SC2086
    {
        "$zelvo_client" "$@" ${ZELVO_CLIENT_OPTIONS:-}
        echo $? > "$zelvo_out.status"
    } | tee "$zelvo_out"
    zelvo_status=$(cat "$zelvo_out.status")
    rm -f "$zelvo_out.status"
    if [ "$zelvo_status" != 0 ]; then
        die "zelvo_client stage $zelvo_stage ended with status $zelvo_status"
    fi
}

if zelvo_has_karg zelvo.stage1 || zelvo_has_karg zelvo.stage2; then
    [ -f /etc/zelvo_client.conf ] && . /etc/zelvo_client.conf
    mkdir -p "$zelvo_outdir"
    command -v ip > /dev/null 2>&1 && ip link set lo up 2> /dev/null
    zelvo_has_karg zelvo.stage1 && zelvo_run_stage 1 -action zelvo.stage1 -add-kargs
    zelvo_has_karg zelvo.stage2 && zelvo_run_stage 2
fi
