#!/usr/bin/env bash
# Runs a command inside a private test session: a fresh home and runtime folder, a private
# D-Bus session bus, an unlocked test keyring, a private PulseAudio daemon with null sinks and
# a virtual microphone, and an Xvfb display. Everything is torn down afterwards.
set -euo pipefail
if [[ -z "${ORVELLA_IN_TEST_SESSION:-}" ]]; then
  export ORVELLA_IN_TEST_SESSION=1
  TEST_HOME="$(mktemp -d /tmp/orvella-test-home.XXXXXX)"
  export HOME="$TEST_HOME"
  export XDG_RUNTIME_DIR="$TEST_HOME/run"
  export XDG_CONFIG_HOME="$TEST_HOME/config"
  export XDG_DATA_HOME="$TEST_HOME/data"
  export XDG_CACHE_HOME="$TEST_HOME/cache"
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  trap 'rm -rf "$TEST_HOME"' EXIT
  # dbus-run-session ends the bus when the command ends.
  dbus-run-session -- "$0" "$@"
  exit $?
fi

cleanup() {
  [[ -n "${PULSE_STARTED:-}" ]] && pulseaudio --kill >/dev/null 2>&1 || true
  [[ -n "${XVFB_PID:-}" ]] && kill "$XVFB_PID" >/dev/null 2>&1 || true
  [[ -n "${KEYRING_PID:-}" ]] && kill "$KEYRING_PID" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Test keyring, unlocked with a throwaway password.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(echo -n "orvella-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
  KEYRING_PID="${GNOME_KEYRING_PID:-}"
fi

# Private PulseAudio daemon: a speaker sink whose monitor is the system audio, and a
# "virtual microphone" sink whose monitor is remapped into a source.
if command -v pulseaudio >/dev/null; then
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=orvella_speakers sink_properties=device.description=TestSpeakers" \
    --load="module-null-sink sink_name=orvella_mic_feed sink_properties=device.description=TestMicFeed" \
    --load="module-remap-source source_name=orvella_mic master=orvella_mic_feed.monitor source_properties=device.description=TestMicrophone" \
    --log-target=stderr >/dev/null 2>&1 && PULSE_STARTED=1 || echo "warning: PulseAudio did not start"
  if [[ -n "${PULSE_STARTED:-}" ]]; then
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl set-default-sink orvella_speakers >/dev/null 2>&1 || true
    pactl set-default-source orvella_mic >/dev/null 2>&1 || true
  fi
fi

# A private X server for tests that need one (global shortcuts, screenshots).
if command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
      Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export ORVELLA_TEST_DISPLAY=":$n"
      break
    fi
  done
fi

"$@"
