#!/usr/bin/env bash
# Runs a command inside a private test session: a fresh home and runtime folder, a private
# D-Bus session bus, an unlocked test keyring, a private PulseAudio daemon with null sinks and
# a virtual microphone, an Xvfb display and an accessibility bus (the end-to-end tests read the
# real program's windows over it, as a screen reader does). Everything is torn down afterwards.
# Under CI=true a part of the session that cannot be started, or a missing tool the tests make
# their audio and media with, fails the run instead of leaving tests to skip.
set -euo pipefail

# Reports a missing part of the session: fatal under CI, a warning otherwise.
missing() {
  if [[ "${CI:-}" == "true" ]]; then
    echo "error: $1 (CI=true needs the whole test session)" >&2
    exit 1
  fi
  echo "warning: $1; the tests that need it are skipped" >&2
}

if [[ -z "${ORVELLA_IN_TEST_SESSION:-}" ]]; then
  command -v dbus-run-session >/dev/null || missing "dbus-run-session is not installed (Debian package dbus)"
  for tool in espeak-ng sox ffmpeg paplay xdotool; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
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
  if command -v dbus-run-session >/dev/null; then
    dbus-run-session -- "$0" "$@"
  else
    ORVELLA_IN_TEST_SESSION=1 "$0" "$@"
  fi
  exit $?
fi

cleanup() {
  [[ -n "${PULSE_STARTED:-}" ]] && pulseaudio --kill >/dev/null 2>&1 || true
  [[ -n "${XVFB_PID:-}" ]] && kill "$XVFB_PID" >/dev/null 2>&1 || true
  [[ -n "${KEYRING_PID:-}" ]] && kill "$KEYRING_PID" >/dev/null 2>&1 || true
  [[ -n "${A11Y_PID:-}" ]] && kill "$A11Y_PID" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Test keyring, unlocked with a throwaway password.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(echo -n "orvella-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
  KEYRING_PID="${GNOME_KEYRING_PID:-}"
  keyring_up=""
  for _ in $(seq 50); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      keyring_up=1
      break
    fi
    sleep 0.1
  done
  [[ -n "$keyring_up" ]] || missing "the test keyring did not start"
else
  missing "gnome-keyring-daemon is not installed"
fi

# Private PulseAudio daemon: a speaker sink whose monitor is the system audio, and a
# "virtual microphone" sink whose monitor is remapped into a source.
if command -v pulseaudio >/dev/null; then
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=orvella_speakers sink_properties=device.description=TestSpeakers" \
    --load="module-null-sink sink_name=orvella_mic_feed sink_properties=device.description=TestMicFeed" \
    --load="module-remap-source source_name=orvella_mic master=orvella_mic_feed.monitor source_properties=device.description=TestMicrophone" \
    --log-target=stderr >/dev/null 2>&1 && PULSE_STARTED=1 || true
  if [[ -n "${PULSE_STARTED:-}" ]]; then
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 || missing "the private sound server does not answer"
    pactl set-default-sink orvella_speakers >/dev/null 2>&1 || true
    pactl set-default-source orvella_mic >/dev/null 2>&1 || true
  else
    missing "the private sound server (PulseAudio) did not start"
  fi
else
  missing "pulseaudio is not installed"
fi

# A private X server for tests that need one (global shortcuts, screenshots). The server picks
# a free display itself and reports its number (-displayfd): choosing a number here and starting
# a server on it raced with other sessions starting at the same moment, and a session could end
# up on another session's display, which vanished when that session ended. It never resets
# (by default it does whenever its last client leaves, and a program connecting in that moment
# is refused).
if command -v Xvfb >/dev/null; then
  DISPLAY_FILE="$XDG_RUNTIME_DIR/xvfb-display"
  Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$DISPLAY_FILE" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    [[ -s "$DISPLAY_FILE" ]] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  display_number="$(head -n 1 "$DISPLAY_FILE" 2>/dev/null || true)"
  if kill -0 "$XVFB_PID" 2>/dev/null && [[ "$display_number" =~ ^[0-9]+$ ]]; then
    export ORVELLA_TEST_DISPLAY=":$display_number"
  else
    kill "$XVFB_PID" >/dev/null 2>&1 || true
    XVFB_PID=""
  fi
  [[ -n "${ORVELLA_TEST_DISPLAY:-}" ]] || missing "no X display could be started"
else
  missing "Xvfb is not installed"
fi

# The accessibility bus. Programs join it only when asked (QT_LINUX_ACCESSIBILITY_ALWAYS_ON),
# so it does not slow the other tests down.
A11Y_LAUNCHER=/usr/libexec/at-spi-bus-launcher
if [[ -x "$A11Y_LAUNCHER" ]]; then
  "$A11Y_LAUNCHER" --launch-immediately >/dev/null 2>&1 &
  A11Y_PID=$!
  a11y_up=""
  for _ in $(seq 50); do
    if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | grep -q 'string "unix:'; then
      a11y_up=1
      break
    fi
    sleep 0.1
  done
  if [[ -n "$a11y_up" ]]; then
    export ORVELLA_TEST_ACCESSIBILITY_BUS=1
  else
    missing "the accessibility bus did not start"
  fi
else
  missing "at-spi2-core is not installed (no $A11Y_LAUNCHER)"
fi

"$@"
