# A private PulseAudio daemon with a null sink named like the device's
# built-in output, for machines without a sound server (servers, CI).
# nelvo_pulse_start DIR: exports XDG_RUNTIME_DIR/PULSE_SERVER when it starts one.
nelvo_pulse_start() {
  local dir=$1
  if pactl info >/dev/null 2>&1; then
    return 0
  fi
  mkdir -p "$dir/runtime" "$dir/state"
  chmod 700 "$dir/runtime"
  export XDG_RUNTIME_DIR="$dir/runtime"
  export PULSE_RUNTIME_PATH="$dir/runtime/pulse"
  export PULSE_STATE_PATH="$dir/state"
  cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=alsa_output.builtin sink_properties=device.description=Builtin
load-module module-null-sink sink_name=bluez_sink.simulated sink_properties=device.description=Headphones
set-default-sink alsa_output.builtin
PA
  pulseaudio --daemonize=yes --system=false --exit-idle-time=-1 --disallow-exit=false \
    -n -F "$dir/default.pa" --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 || true
  local i
  for i in $(seq 50); do
    pactl info >/dev/null 2>&1 && { NELVO_PULSE_STARTED=1; return 0; }
    sleep 0.1
  done
  echo "warning: could not start a PulseAudio daemon (see $dir/pulse.log)" >&2
  return 0
}

nelvo_pulse_stop() {
  if [ "${NELVO_PULSE_STARTED:-0}" = 1 ]; then
    pulseaudio --kill >/dev/null 2>&1 || true
    NELVO_PULSE_STARTED=0
  fi
}
