import time, subprocess
from desktop import *
home = make_home()
t0=time.monotonic()
app = launch(home)
for i in range(30):
    w = xwin("find", app.pid)
    print(round(time.monotonic()-t0,2), "win", w, window_state(w) if w else None, bus_owner())
    if w and window_state(w)[0]=="viewable": break
    time.sleep(0.5)
print(subprocess.run("xwininfo -root -tree | grep -i corvane", shell=True, capture_output=True, text=True).stdout)
stop(app)
