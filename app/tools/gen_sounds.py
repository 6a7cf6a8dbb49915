import math, random, struct, wave, sys, subprocess, audioop, os
RATE = 22050
D = sys.argv[1]
def env(i, n, attack=0.005, release=0.03):
    t = i / RATE; a = min(1.0, t / attack) if attack > 0 else 1.0
    r = min(1.0, (n - i) / (release * RATE))
    return max(0.0, min(a, r))
def tone(freqs, dur, amp=0.35, harm=0.25, decay=0.0):
    n = int(dur * RATE); out = []
    for i in range(n):
        t = i / RATE; v = 0.0
        for f in freqs:
            v += math.sin(2 * math.pi * f * t) + harm * math.sin(4 * math.pi * f * t)
        v /= len(freqs) * (1 + harm)
        g = env(i, n) * (math.exp(-decay * t) if decay else 1.0)
        out.append(amp * v * g)
    return out
def silence(d): return [0.0] * int(d * RATE)
def save(name, samples):
    with wave.open(os.path.join(D, name), "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, s)) * 32767)) for s in samples))
random.seed(7)
n = int(0.12 * RATE)
click = [0.6 * random.uniform(-1, 1) * math.exp(-i / (0.012 * RATE)) for i in range(n)]
click2 = [0.4 * random.uniform(-1, 1) * math.exp(-i / (0.02 * RATE)) for i in range(n)]
save("camera-shutter-click-01.wav", click + silence(0.04) + click2)
save("beep-08b.wav", tone([880], 0.12, amp=0.4))
save("open_arm.wav", tone([523.25], 0.11) + tone([783.99], 0.16))
save("close_arm.wav", tone([783.99], 0.11) + tone([523.25], 0.16))
save("Shutdown.wav", tone([659.25], 0.15) + tone([523.25], 0.15) + tone([392.0], 0.3, decay=3))
save("success.wav", tone([523.25], 0.1) + tone([659.25], 0.1) + tone([783.99], 0.25, decay=4))
save("error1.wav", tone([220, 233], 0.15, amp=0.4, harm=0.6) + silence(0.06) + tone([220, 233], 0.2, amp=0.4, harm=0.6))
save("start_up.wav", tone([392.0], 0.12) + tone([523.25], 0.12) + tone([659.25], 0.12) + tone([783.99, 1046.5], 0.4, decay=3))
prompts = [("BarcodePromptEnglish.wav", "en", "Welcome. To set up the languages of this reader, please hold its QR code under the camera."),
           ("BarcodePromptFrench.wav", "fr", "Bienvenue. Pour choisir les langues de ce lecteur, placez son code QR sous la caméra."),
           ("BarcodePromptGerman.wav", "de", "Willkommen. Um die Sprachen dieses Lesegeräts einzurichten, halten Sie bitte seinen QR-Code unter die Kamera.")]
for name, voice, text in prompts:
    tmp = os.path.join("/tmp", name)
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", tmp, text], check=True)
    with wave.open(tmp) as r:
        frames = r.readframes(r.getnframes()); rate = r.getframerate()
    low, _ = audioop.ratecv(frames, 2, 1, rate, 11025, None)
    with wave.open(os.path.join(D, name), "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(11025); w.writeframes(low)
