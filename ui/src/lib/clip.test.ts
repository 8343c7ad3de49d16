import { describe, expect, it } from "vitest";
import { clipCountLine, duplicateOf, enqueueRequestFor, nameOf, newClip, newPaths, notAddedLine, thumbnailSeek, uuidV4, withBucket, withIntakeResult } from "./clip";
import { clip, probe, videoProbe } from "./testClips";

describe("enqueueRequestFor", () => {
  it("takes every key from the clip and its metadata, in wire order", () => {
    const c = clip({
      id: "c1", path: "/card/A.mov", size: 77,
      metadata: videoProbe({
        audio_codec: "aac", audio_channels: 2, width: 3840, height: 2160, duration: 12.5, file_size: 999,
        color_primaries: "bt709", color_transfer: "arib-std-b67", color_space: "bt2020nc",
      }),
    });
    const req = enqueueRequestFor(c, "asg-1");
    expect(Object.entries(req)).toEqual([
      ["job_id", "c1"], ["draft_id", "asg-1"], ["input_path", "/card/A.mov"], ["audio_codec", "aac"],
      ["audio_channels", 2], ["width", 3840], ["height", 2160], ["total_duration_secs", 12.5], ["source_size", 999],
      ["color_primaries", "bt709"], ["color_trc", "arib-std-b67"], ["colorspace", "bt2020nc"],
    ]);
  });

  it("passes nulls on; no duration gives 0, no file size the clip's size", () => {
    const c = clip({ id: "c1", size: 77, metadata: probe({ codec: "h264", width: 640 }) });
    expect(enqueueRequestFor(c, "a")).toMatchObject({
      audio_codec: null, audio_channels: null, height: null, total_duration_secs: 0, source_size: 77,
      color_primaries: null, color_trc: null, colorspace: null,
    });
  });
});

describe("clip helpers", () => {
  it.each([
    ["/a/b/c.mov", "c.mov"],
    ["c.mov", "c.mov"],
    ["/a/b/", "/a/b/"],
  ])("nameOf %s", (path, name) => expect(nameOf(path)).toBe(name));

  it("makes a new clip being read with a v4 id", () => {
    const c = newClip("/x/y z.mov");
    expect(c).toMatchObject({ path: "/x/y z.mov", name: "y z.mov", size: 0, metadata: null, probing: true, notes: "", bucket: null, sendOriginal: false });
    expect(c.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(uuidV4()).not.toBe(uuidV4());
  });

  it("takes each new path once, in order", () => {
    expect(newPaths([clip({ id: "1", path: "/a" })], ["/b", "/a", "/c", "/b"])).toEqual(["/b", "/c"]);
  });

  it.each([
    [null, 1],
    [videoProbe({ duration: null }), 1],
    [videoProbe({ duration: 0 }), 1],
    [videoProbe({ duration: 10 }), 5],
  ])("thumbnail of %j at %d s", (m, s) => expect(thumbnailSeek(m)).toBe(s));

  it("writes the intake's fields and keeps the user's", () => {
    const now = clip({ id: "1", probing: true, notes: "typed", bucket: "broll", sendOriginal: true, interviewGroup: 1, cameraAngle: 2, partialHash: "old" });
    const m = videoProbe({ file_size: 4096 });
    expect(withIntakeResult(now, { metadata: m, thumbnailPath: "/t.jpg" })).toEqual({
      ...now, metadata: m, probing: false, size: 4096, thumbnailPath: "/t.jpg", partialHash: undefined,
    });
    expect(withIntakeResult(now, { metadata: null }).size).toBe(0);
  });

  it("finds a duplicate only under another id and path", () => {
    const a = clip({ id: "a", path: "/1/A.mov", partialHash: "h" });
    const same = clip({ id: "s", path: "/1/A.mov", partialHash: "h" });
    const b = clip({ id: "b", path: "/2/A.mov" });
    expect(duplicateOf([a, b], b, "h")).toBe(a);
    expect(duplicateOf([same, a], a, "h")).toBeUndefined();
    expect(duplicateOf([a, b], b, "other")).toBeUndefined();
  });

  it("assigns the bucket to the selected clips and drops their group", () => {
    const clips = [clip({ id: "1", interviewGroup: 1, cameraAngle: 1, bucket: "interview" }), clip({ id: "2", interviewGroup: 1, cameraAngle: 2 })];
    const out = withBucket(clips, new Set(["1"]), "broll");
    expect(out[0]).toEqual(clip({ id: "1", bucket: "broll" }));
    expect("interviewGroup" in out[0]).toBe(false);
    expect(out[1]).toBe(clips[1]);
  });

  it.each([
    [[1], "1 clip · 0.00 GB"],
    [[0.75 * 1024 ** 3, 0.5 * 1024 ** 3, 0], "3 clips · 1.25 GB"],
  ])("count line %j", (sizes, text) => {
    expect(clipCountLine(sizes.map((size, i) => clip({ id: String(i), size })))).toBe(text);
  });

  it.each([
    ["/media/CARD", 1, "Not added from CARD: 1 file that is not footage or could not be read."],
    ["/media/CARD/", 2, "Not added from CARD: 2 files that are not footage or could not be read."],
    ["/", 12, "Not added from /: 12 files that are not footage or could not be read."],
  ])("not-added line of %s with %i", (folder, n, text) => {
    expect(notAddedLine(folder, n)).toBe(text);
  });
});
