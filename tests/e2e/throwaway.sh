# Sourced by the end-to-end scripts: `work`, a throwaway folder, and `pids`, the background
# processes a script starts. When the script exits, however it exits, the processes are ended and
# the folder is removed.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
