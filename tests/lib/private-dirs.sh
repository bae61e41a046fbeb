# Sourced by the test wrappers: gives this run a private home, runtime
# (mode 0700), data and config directory under $1, and exports them.
tavrin_private_dirs() {
  local root=$1
  mkdir -p "$root/home" "$root/runtime" "$root/data" "$root/config"
  chmod 700 "$root/runtime"
  export HOME=$root/home XDG_RUNTIME_DIR=$root/runtime
  export XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
}
