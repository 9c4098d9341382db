#!/bin/sh
# Runs zelvo_client once per boot stage:
#
#   stage 1, when the kernel parameter zelvo.stage1 is present:
#       zelvo_client -action zelvo.stage1 -add-kargs
#   stage 2, when the kernel parameter zelvo.stage2 is present:
#       zelvo_client
#
# Three callers, told apart by ZELVO_STAGES_MODE:
#   (unset)  dracut's pre-mount hook in an image without systemd (sourced);
#   initrd   zelvo_client-stages.service in a systemd image of dracut, once
#            the network is online and before the root file system;
#   system   zelvo_client-stages.service of a system that boots into
#            systemd (an ephemeral image), after network-online.target.
#
# Both report to the URL in zelvo.report. Each stage's standard output (the
# kernel-parameter line printed after every load, and the output of the
# stage's commands) is kept in /run/zelvo_client/stageN.out and its log
# (standard error, with the Result lines) in /run/zelvo_client/stageN.log,
# where the next stage and the booted system can read them; both are shown
# on the console as they come (under systemd written to /dev/console itself,
# so that a failure is there before the client's reboot, and to the
# journal). ZELVO_CLIENT_OPTIONS, set in /etc/zelvo_client.conf, adds
# options to both stages (for example -retry=false).
#
# After the stages, zelvo.after says what happens: "boot" (the default) goes
# on booting, "reboot" and "poweroff" end the boot environment there. Once
# they are done, /run/zelvo_client/stages.done says so: the stages run once
# per boot, in the first of the boot environments that reaches them.

zelvo_client=/usr/sbin/zelvo_client
zelvo_outdir=/run/zelvo_client
zelvo_mode=${ZELVO_STAGES_MODE:-}

case "$zelvo_mode" in
initrd)
    . /lib/dracut-lib.sh
    ;;
system)
    # To the journal (standard error) and to the console.
    zelvo_say() {
        echo "$1" >&2
        [ -w /dev/console ] && echo "$1" > /dev/console
    }
    info() { zelvo_say "$*"; }
    warn() { zelvo_say "warning: $*"; }
    die() {
        echo "$*" >&2
        exit 1
    }
    ;;
esac

# zelvo_console: where the stages' output is shown besides the journal.
zelvo_console() {
    if [ -n "$zelvo_mode" ] && [ -w /dev/console ]; then
        echo /dev/console
    fi
}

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

# zelvo_resolv_conf: systemd-networkd keeps the name servers that DHCP gave
# in its lease files and writes no /etc/resolv.conf (NetworkManager writes
# its own copy in /run): without one, every name lookup of the client fails.
zelvo_resolv_conf() {
    [ -s /etc/resolv.conf ] && return 0
    if [ -s /run/NetworkManager/resolv.conf ]; then
        cat /run/NetworkManager/resolv.conf > /etc/resolv.conf
        return 0
    fi
    for zelvo_lease in /run/systemd/netif/leases/*; do
        [ -f "$zelvo_lease" ] || continue
        while IFS='=' read -r zelvo_key zelvo_val; do
            case "$zelvo_key" in
                DOMAINNAME) echo "search $zelvo_val" ;;
                DNS)
                    for zelvo_ns in $zelvo_val; do
                        echo "nameserver $zelvo_ns"
                    done
                    ;;
            esac
        done < "$zelvo_lease"
    done > /etc/resolv.conf.zelvo
    if [ -s /etc/resolv.conf.zelvo ]; then
        mv -f /etc/resolv.conf.zelvo /etc/resolv.conf
    else
        rm -f /etc/resolv.conf.zelvo
    fi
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
    # shellcheck disable=SC2086,SC2046
    {
        {
            "$zelvo_client" "$@" ${ZELVO_CLIENT_OPTIONS:-} 2>&1 1>&3 3>&-
            echo $? > "$zelvo_out.status"
        } | tee "$zelvo_log" $(zelvo_console) >&2
    } 3>&1 | tee "$zelvo_out" $(zelvo_console)
    zelvo_status=$(cat "$zelvo_out.status")
    rm -f "$zelvo_out.status"
    if [ "$zelvo_status" != 0 ]; then
        zelvo_fail "zelvo_client stage $zelvo_stage ended with status $zelvo_status"
    fi
}

# zelvo_fail MESSAGE: the boot stops, with MESSAGE on the console.
zelvo_fail() {
    [ -n "$(zelvo_console)" ] && echo "zelvo_client: $1" > /dev/console
    die "$1"
}

# zelvo_end_boot reboot|poweroff
zelvo_end_boot() {
    info "zelvo_client: stages done; zelvo.after=$1"
    sync
    if [ "$zelvo_mode" = system ]; then
        # The whole system is up: shut it down in order.
        systemctl --no-block "$1" && exit 0
    fi
    "$1" -f
    # Should the command be missing or refuse, the kernel does it.
    sleep 2
    echo 1 > /proc/sys/kernel/sysrq
    if [ "$1" = reboot ]; then
        echo b > /proc/sysrq-trigger
    else
        echo o > /proc/sysrq-trigger
    fi
    sleep 10
    zelvo_fail "zelvo_client: zelvo.after=$1 did not end the boot"
}

# zelvo_no_root: true in an installer's initrd booted without root=, which
# the cmdline hook let through.
zelvo_no_root() {
    case "$zelvo_mode" in
        "") [ "$root" = zelvo_client:none ] ;;
        initrd) [ -z "$(getarg root=)" ] ;;
        *) return 1 ;;
    esac
}

# zelvo_after_stages: what zelvo.after asks for once every stage has succeeded.
zelvo_after_stages() {
    zelvo_after=$(zelvo_karg zelvo.after)
    case "$zelvo_after" in
        "" | boot)
            if zelvo_no_root; then
                zelvo_fail "zelvo_client: stages done, and there is no root= to boot (zelvo.after=reboot or poweroff end an installer)"
            fi
            ;;
        reboot | poweroff)
            zelvo_end_boot "$zelvo_after"
            ;;
        *)
            warn "zelvo_client: zelvo.after=$zelvo_after is not boot, reboot or poweroff; booting on"
            ;;
    esac
}

# The system's unit leaves the stages to its initrd when that ran them.
if { [ "$zelvo_mode" != system ] || [ ! -e "$zelvo_outdir/stages.done" ]; } &&
    { zelvo_has_karg zelvo.stage1 || zelvo_has_karg zelvo.stage2; }; then
    [ -f /etc/zelvo_client.conf ] && . /etc/zelvo_client.conf
    mkdir -p "$zelvo_outdir"
    command -v ip > /dev/null 2>&1 && ip link set lo up 2> /dev/null
    zelvo_resolv_conf
    zelvo_has_karg zelvo.stage1 && zelvo_run_stage 1 -action zelvo.stage1 -add-kargs
    zelvo_has_karg zelvo.stage2 && zelvo_run_stage 2
    : > "$zelvo_outdir/stages.done"
    zelvo_after_stages
fi
