// Renders the manual handed over as Base64 Markdown. The player calls
// renderBase64Markdown(text, config) once the page has loaded; config holds
// "lang", "product" and "title". Only a small part of Markdown is used by
// the manual: headings, paragraphs, lists, emphasis, code, links and rules.
(function () {
  'use strict';

  function decodeBase64Utf8(b64) {
    var binary = atob(b64);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new TextDecoder('utf-8').decode(bytes);
  }

  function escapeHtml(s) {
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  // Links may lead to web pages, mail addresses and places in the manual.
  function safeHref(url) {
    return /^(https?:|mailto:|#)/i.test(url) ? url : null;
  }

  function inline(text) {
    var codes = [];
    var s = text.replace(/`([^`]+)`/g, function (_, code) {
      codes.push('<code>' + escapeHtml(code) + '</code>');
      return '\u0000' + (codes.length - 1) + '\u0000';
    });
    s = escapeHtml(s);
    s = s.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, function (whole, label, url) {
      var href = safeHref(url.replace(/&amp;/g, '&'));
      if (!href) return label;
      return '<a href="' + escapeHtml(href) + '" rel="noreferrer">' + label + '</a>';
    });
    s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/(^|[^*])\*([^*\s][^*]*)\*/g, '$1<em>$2</em>');
    s = s.replace(/&lt;kbd&gt;(.*?)&lt;\/kbd&gt;/g, '<kbd>$1</kbd>');
    return s.replace(/\u0000(\d+)\u0000/g, function (_, i) {
      return codes[Number(i)];
    });
  }

  function slug(text) {
    return text
      .toLowerCase()
      .replace(/<[^>]*>/g, '')
      .replace(/[^\p{L}\p{N}]+/gu, '-')
      .replace(/^-|-$/g, '');
  }

  function markdownToHtml(md) {
    var lines = md.replace(/\r\n?/g, '\n').split('\n');
    var out = [];
    var paragraph = [];
    var list = null; // 'ul' or 'ol'
    var inCode = false;
    var code = [];

    function flushParagraph() {
      if (paragraph.length) out.push('<p>' + inline(paragraph.join(' ')) + '</p>');
      paragraph = [];
    }
    function closeList() {
      if (list) out.push('</' + list + '>');
      list = null;
    }

    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      if (/^```/.test(line)) {
        if (inCode) {
          out.push('<pre><code>' + escapeHtml(code.join('\n')) + '</code></pre>');
          code = [];
          inCode = false;
        } else {
          flushParagraph();
          closeList();
          inCode = true;
        }
        continue;
      }
      if (inCode) {
        code.push(line);
        continue;
      }
      var m;
      if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) {
        flushParagraph();
        closeList();
        var level = m[1].length;
        var body = inline(m[2]);
        out.push('<h' + level + ' id="' + slug(m[2]) + '">' + body + '</h' + level + '>');
      } else if (/^(-{3,}|\*{3,})\s*$/.test(line)) {
        flushParagraph();
        closeList();
        out.push('<hr>');
      } else if ((m = /^\s*[-*]\s+(.*)$/.exec(line))) {
        flushParagraph();
        if (list !== 'ul') {
          closeList();
          out.push('<ul>');
          list = 'ul';
        }
        out.push('<li>' + inline(m[1]) + '</li>');
      } else if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(line))) {
        flushParagraph();
        if (list !== 'ol') {
          closeList();
          out.push('<ol>');
          list = 'ol';
        }
        out.push('<li>' + inline(m[1]) + '</li>');
      } else if (/^\s*$/.test(line)) {
        flushParagraph();
        closeList();
      } else {
        closeList();
        paragraph.push(line.trim());
      }
    }
    if (inCode) out.push('<pre><code>' + escapeHtml(code.join('\n')) + '</code></pre>');
    flushParagraph();
    closeList();
    return out.join('\n');
  }

  window.renderBase64Markdown = function (b64, config) {
    var root = document.getElementById('manual');
    if (config && typeof config.lang === 'string') document.documentElement.lang = config.lang;
    if (config && typeof config.title === 'string') document.title = config.title;
    try {
      root.innerHTML = markdownToHtml(decodeBase64Utf8(b64));
    } catch (e) {
      root.innerHTML = '<p class="error">The manual could not be shown.</p>';
    }
  };

  // For the tests of the renderer.
  window.kavroManualMarkdown = markdownToHtml;
})();
