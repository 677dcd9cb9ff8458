#!/usr/bin/env bash
# A check by hand with a real panel (Debian's xfce4-panel, not installed by scripts/setup): the app
# starts first, the panel 4 s later, then the panel restarts; each time the item must be listed by
# the panel's StatusNotifierWatcher. Screenshots of the panel go to the work folder it prints.
# Run it in a network namespace of its own, as the app binds its fixed port:
#   unshare -n bash -c 'ip link set lo up && tests/with-display.sh scripts/check-tray-with-xfce-panel.sh'
set -u
app_binary=${1:-build/bin/pellora-light}
work=$(mktemp -d)
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
items() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null || echo "(no watcher)"
}
wait_for_item() {
  for _ in $(seq 100); do
    items | grep -q StatusNotifierItem && return 0
    sleep 0.1
  done
  return 1
}
failed=0
"$app_binary" >"$work/app.log" 2>&1 &
app=$!
sleep 4
echo "before the panel: $(items)"
for round in started-late restarted; do
  xfce4-panel >"$work/panel-$round.log" 2>&1 &
  panel=$!
  if wait_for_item; then echo "panel $round: $(items)"; else echo "panel $round: NOT REGISTERED"; failed=1; fi
  sleep 2
  import -window root "$work/$round.png"
  kill $panel
  wait $panel 2>/dev/null
done
kill $app
wait $app 2>/dev/null
echo "work folder: $work"
exit $failed
