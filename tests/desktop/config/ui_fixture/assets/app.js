window.marks.push("module");
