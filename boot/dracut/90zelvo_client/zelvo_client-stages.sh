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
# stage's commands) is kept in /run/zelvo_client/stageN.out and its log
# (standard error, with the Result lines) in /run/zelvo_client/stageN.log,
# where the next stage and the booted system can read them; both are shown
# on the console as they come. ZELVO_CLIENT_OPTIONS, set in
# /etc/zelvo_client.conf of the image, adds options to both stages (for
# example -retry=false). The network comes from dracut's network module
# (see zelvo_client-cmdline.sh).
#
# After the stages, zelvo.after says what happens: "boot" (the default) goes
# on booting, "reboot" and "poweroff" end the boot environment there.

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

# zelvo_karg NAME: the value of the last NAME=VALUE on the kernel command line.
zelvo_karg() {
    zelvo_value=
    set -f
    for zelvo_word in $(cat /proc/cmdline); do
        case "$zelvo_word" in
            "$1="*) zelvo_value=${zelvo_word#*=} ;;
        esac
    done
    set +f
    echo "$zelvo_value"
}

# zelvo_run_stage N [OPTION...]
zelvo_run_stage() {
    zelvo_stage=$1
    shift
    zelvo_out="$zelvo_outdir/stage$zelvo_stage.out"
    zelvo_log="$zelvo_outdir/stage$zelvo_stage.log"
    info "Running zelvo_client stage $zelvo_stage"
    # Shown as it comes: a stage that gives up ends in a reboot. The log
    # (standard error) goes to the console through its own tee.
    # shellcheck disable=SC2086
    {
        {
            "$zelvo_client" "$@" ${ZELVO_CLIENT_OPTIONS:-} 2>&1 1>&3 3>&-
            echo $? > "$zelvo_out.status"
        } | tee "$zelvo_log" >&2
    } 3>&1 | tee "$zelvo_out"
    zelvo_status=$(cat "$zelvo_out.status")
    rm -f "$zelvo_out.status"
    if [ "$zelvo_status" != 0 ]; then
        die "zelvo_client stage $zelvo_stage ended with status $zelvo_status"
    fi
}

# zelvo_after_stages: what zelvo.after asks for once every stage has succeeded.
zelvo_after_stages() {
    zelvo_after=$(zelvo_karg zelvo.after)
    case "$zelvo_after" in
        "" | boot)
            if [ "$root" = zelvo_client:none ]; then
                die "zelvo_client: stages done, and there is no root= to boot (zelvo.after=reboot or poweroff end an installer)"
            fi
            ;;
        reboot | poweroff)
            info "zelvo_client: stages done; zelvo.after=$zelvo_after"
            sync
            "$zelvo_after" -f
            # Should the command be missing or refuse, the kernel does it.
            sleep 2
            echo 1 > /proc/sys/kernel/sysrq
            if [ "$zelvo_after" = reboot ]; then
                echo b > /proc/sysrq-trigger
            else
                echo o > /proc/sysrq-trigger
            fi
            sleep 10
            die "zelvo_client: zelvo.after=$zelvo_after did not end the boot"
            ;;
        *)
            warn "zelvo_client: zelvo.after=$zelvo_after is not boot, reboot or poweroff; booting on"
            ;;
    esac
}

if zelvo_has_karg zelvo.stage1 || zelvo_has_karg zelvo.stage2; then
    [ -f /etc/zelvo_client.conf ] && . /etc/zelvo_client.conf
    mkdir -p "$zelvo_outdir"
    command -v ip > /dev/null 2>&1 && ip link set lo up 2> /dev/null
    zelvo_has_karg zelvo.stage1 && zelvo_run_stage 1 -action zelvo.stage1 -add-kargs
    zelvo_has_karg zelvo.stage2 && zelvo_run_stage 2
    zelvo_after_stages
fi
