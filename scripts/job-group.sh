# Sourced by scripts/test.sh and scripts/bench.sh. Their long commands run through group_run, so
# that the script ended by SIGINT (Ctrl-C), SIGTERM (a CI's time-out) or SIGHUP (a closed
# terminal) ends them alike: each command runs as a job in a process group of its own; the signal
# reaches the script, which hands SIGINT to the whole group as Ctrl-C does to a foreground command,
# gives it GROUP_GRACE seconds (default 10) to end by itself and then ends what is left with
# SIGKILL, by the group's id. The script's own clean-up follows (its EXIT trap); then it exits.

group_signal= # INT, TERM or HUP once one arrived
group_pgid=   # the running job's process group

group_stop() {
  [ -n "$group_signal" ] || group_signal=$1
  if [ -n "$group_pgid" ]; then
    kill -INT -- "-$group_pgid" 2>/dev/null || true
  fi
  return 0
}
trap 'group_stop INT' INT
trap 'group_stop TERM' TERM
trap 'group_stop HUP' HUP

# Whether a process of group $1 still runs (zombies aside).
group_live() {
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# group_run CMD...: runs CMD (a program or a shell function) in a process group of its own, with
# standard input from /dev/null, and returns its status. Once a signal came (before or during it),
# it returns 128 + that signal's number when nothing of the group is left.
group_run() {
  if [ -n "$group_signal" ]; then
    return $((128 + $(kill -l "$group_signal")))
  fi
  local rc=0 deadline
  set -m # the job gets a process group of its own
  (
    set +m
    "$@"
  ) </dev/null &
  group_pgid=$!
  set +m
  if [ -n "$group_signal" ]; then
    kill -INT -- "-$group_pgid" 2>/dev/null || true # a signal before the id was known
  fi
  while :; do
    wait "$group_pgid" && rc=0 || rc=$? # returns at the job's end or at a signal's arrival
    kill -0 "$group_pgid" 2>/dev/null || break
    [ -n "$group_signal" ] && break
  done
  if [ -z "$group_signal" ] && group_live "$group_pgid"; then
    # The job's first process ended, and some of its group outlived it: they are ended too.
    kill -INT -- "-$group_pgid" 2>/dev/null || true
  fi
  if [ -n "$group_signal" ] || group_live "$group_pgid"; then
    deadline=$((SECONDS + ${GROUP_GRACE:-10}))
    while group_live "$group_pgid" && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
    kill -KILL -- "-$group_pgid" 2>/dev/null || true
    wait "$group_pgid" 2>/dev/null || true
  fi
  if [ -n "$group_signal" ]; then
    rc=$((128 + $(kill -l "$group_signal")))
  fi
  group_pgid=
  return "$rc"
}

group_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run_folders= # the list of a test run's test folders
run_tmp=     # the test run's own folder

# A test run's folders: scripts/ipcns-run and scripts/netns-run add the folder of each test they
# wrap to the list $PANEL_TEST_FOLDERS; the run's own folder is the temporary folder of the tests
# that have no wrapper (give it to them as their PANEL_TEST_TMP). test_folders_sweep, at the run's
# end, sweeps what is left of them all (scripts/test-sweep: what runs there or inherited the folder,
# then the folder): the folders of tests that a time-out or a signal ended before their wrapper
# swept.
test_folders_start() {
  run_folders=$(mktemp /tmp/panel-run-XXXXXX)
  run_tmp=$(mktemp -d /tmp/panel-test-XXXXXX)
  chmod 711 "$run_tmp" # as the wrappers make theirs
  export PANEL_TEST_FOLDERS=$run_folders
}

test_folders_sweep() {
  local d pid sweeps=()
  if [ -n "$run_folders" ] && [ -f "$run_folders" ]; then
    # Side by side: a sweep stops a local cloud in its folder, and a signal's end should be quick.
    while IFS= read -r d; do
      case $d in
        /tmp/panel-test-*)
          if [ -e "$d" ]; then
            "$group_here/test-sweep" "$d" &
            sweeps+=($!)
          fi
          ;;
      esac
    done <"$run_folders"
    for pid in "${sweeps[@]}"; do
      while kill -0 "$pid" 2>/dev/null; do
        wait "$pid" || true # a signal's arrival ends a wait early
      done
    done
    rm -f "$run_folders"
  fi
  if [ -n "$run_tmp" ]; then
    "$group_here/test-sweep" "$run_tmp"
  fi
  return 0
}
