#!/usr/bin/env bash
# Inside the sandbox: lay out the sample controller state, then ask the
# provider for its jobs and call its two methods through the host CLI. Extra
# arguments run one CLI command of your own instead (e.g. `ei root/cimv2:CIM_ConcreteJob --json`).
set -euo pipefail
build=$1
shift
cli="$build/host/cmpihost"
fwsim="$build/platform/fwservices/fwsim"
lib="$build/common/libcmpiCorvex_ConcreteJobProvider.so.1"

cp samples/ConcreteJob.ini /tmp/ConcreteJob.ini
# A firmware update under way, flashing at 37 %.
: >/var/flasher.initcomplete
"$fwsim" progress 37 >/dev/null
# The time-synchronisation daemon the SNTP job follows.
(exec -a corvex-ntpd sleep 600) &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
"$fwsim" allow admin '*' >/dev/null
# operator may call methods (operation 3) and nothing else; guest is not in the table.
"$fwsim" allow operator 3 >/dev/null
# The controller's power-on-time command: a stand-in that records its calls.
install -m 755 platform/poweron/SetPowerOnTime /usr/local/bin/SetPowerOnTime

run() {
  echo "\$ cmpihost $*"
  "$cli" --provider "$lib" "$@" || true
  echo
}

if [ $# -gt 0 ]; then
  "$cli" --provider "$lib" "$@"
  exit
fi
run ein root/cimv2:CIM_ConcreteJob
run ei root/cimv2:CIM_ConcreteJob
run gi 'root/cimv2:CIM_ConcreteJob.InstanceID="Corvex:clpjob:7"' --properties JobState,JobStatus
run ei root/cimv2:CIM_ConcreteJob --json
# The two methods: why the CLP job failed, then stopping the power-on-time job.
run --user operator cm 'root/cimv2:CIM_ConcreteJob.InstanceID="Corvex:clpjob:7"' GetError
run --user operator cm 'root/cimv2:CIM_ConcreteJob.InstanceID="Corvex:clpjob:7"' GetError --json
run --user guest cm 'root/cimv2:CIM_ConcreteJob.InstanceID="Corvex:PowerOnTime:1"' \
  RequestStateChange RequestedState=4
run --user operator cm 'root/cimv2:CIM_ConcreteJob.InstanceID="Corvex:PowerOnTime:1"' \
  RequestStateChange RequestedState=4
run gi 'root/cimv2:CIM_ConcreteJob.InstanceID="Corvex:PowerOnTime:1"' --properties JobState,JobStatus
echo "# the power-on-time command was run with:"
cat /var/lib/poweron/calls
echo "# the job store after the requests:"
cat /tmp/ConcreteJob.ini
