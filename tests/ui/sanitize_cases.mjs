// Hostile service HTML and what `sanitize` must make of it. Parsing needs a real
// engine, so these run inside the page (the end-to-end harness calls
// `sanitize(html)` in the web view and checks each result):
//   has:    texts that must appear in the result
//   hasNot: texts that must not appear (compared without letter case)
export const SANITIZE_CASES = [
  { name: 'script with its content', html: '<p>a<script>alert(1)</script>b</p>', has: ['<p>ab</p>'], hasNot: ['script', 'alert'] },
  { name: 'event handler attributes', html: '<p onclick="x()" OnMouseOver="y()">t</p>', has: ['<p>t</p>'], hasNot: ['onclick', 'onmouseover'] },
  { name: 'image error handler', html: '<img src="https://a.example/x.png" onerror="alert(1)">', has: ['loading="lazy"', 'decoding="async"', 'src="zimg://'], hasNot: ['onerror', 'alert'] },
  { name: 'style and srcset', html: '<p style="position:fixed">s</p><img src="https://a.example/x.png" srcset="https://evil.example/y.png 2x">', has: ['<p>s</p>'], hasNot: ['style', 'srcset', 'evil'] },
  { name: 'page attributes', html: '<div id="account" class="btn primary" data-act="signout" data-ext="https://evil.example" data-slot="act" data-links>x</div>', has: ['<div>x</div>'], hasNot: ['account', 'class', 'data-', 'evil'] },
  { name: 'javascript link keeps its text', html: '<a href="javascript:alert(1)">go</a>', has: ['<a>go</a>'], hasNot: ['javascript', 'href'] },
  { name: 'obfuscated javascript link', html: '<a href=" jav&#x09;ascript:alert(1)">go</a><a href="JAVASCRIPT:alert(2)">x</a>', has: ['<a>go</a>', '<a>x</a>'], hasNot: ['javascript', 'alert', 'href'] },
  { name: 'mailto and relative links', html: '<a href="mailto:a@b.example">m</a><a href="/local">r</a><a href="//host.example/x">p</a>', has: ['<a>m</a>', '<a>r</a>', '<a>p</a>'], hasNot: ['href'] },
  { name: 'web link kept, target dropped', html: '<a href="HTTPS://Example.com/a b" target="_blank" rel="opener">w</a>', has: ['<a href="https://example.com/a%20b">w</a>'], hasNot: ['target', 'opener'] },
  { name: 'image by http goes through the image scheme', html: '<img src="http://cdn.example/p.png" alt="pic" width="300" height="x">', has: ['src="zimg://localhost/', 'alt="pic"', 'width="300"', 'loading="lazy"'], hasNot: ['http://cdn', 'height'] },
  { name: 'image without a web address is dropped', html: '<p><img src="data:image/png;base64,AAAA"><img src="fixture://x.png"><img></p>', has: ['<p></p>'], hasNot: ['img', 'data:'] },
  { name: 'svg and math', html: '<svg><a href="https://a.example"><text>s</text></a><script>alert(1)</script></svg><math><mi>m</mi></math>ok', has: ['ok'], hasNot: ['svg', 'math', 'alert', 'href'] },
  { name: 'template content', html: '<template><img src="https://a.example/x.png"></template>ok', has: ['ok'], hasNot: ['template', 'img'] },
  { name: 'forms and fields', html: '<form action="https://evil.example"><input name="p"><button>b</button><textarea>t</textarea><select><option>o</option></select></form>ok', has: ['ok'], hasNot: ['form', 'input', 'button', 'textarea', 'select', 'evil'] },
  { name: 'media and frames', html: '<video src="https://a.example/v.mp4"><source src="x"></video><audio src="a"></audio><iframe src="https://a.example"></iframe><object data="x"></object><embed src="x">ok', has: ['ok'], hasNot: ['video', 'audio', 'iframe', 'object', 'embed', 'source'] },
  { name: 'head elements', html: '<base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example"><link rel="stylesheet" href="x"><style>*{}</style>ok', has: ['ok'], hasNot: ['base', 'meta', 'link', 'style', 'evil'] },
  { name: 'unknown elements are unwrapped', html: '<font color="red"><center>c</center></font><x-widget onclick="a()"><b>bold</b></x-widget>', has: ['c', '<b>bold</b>'], hasNot: ['font', 'center', 'x-widget', 'onclick', 'color'] },
  { name: 'comments and markup in text', html: '<!-- <script>alert(1)</script> --><p>&lt;img src=x onerror=alert(1)&gt;</p>', has: ['<p>&lt;img src=x onerror=alert(1)&gt;</p>'], hasNot: ['<!--', '<script', '<img'] },
  { name: 'mutation through noscript', html: '<noscript><p title="</noscript><img src=x onerror=alert(1)>">', has: [], hasNot: ['onerror', '<img'] },
  { name: 'quotes in attribute values', html: '<abbr title="a&quot; onmouseover=&quot;alert(1)">x</abbr>', has: ['title="a&quot; onmouseover=&quot;alert(1)"'], hasNot: ['" onmouseover'] },
  { name: 'plain text markup survives', html: '<h2>T</h2><p><strong>s</strong> <em>e</em> <code>c</code></p><ul><li>one</li></ul><blockquote>q</blockquote><pre>p</pre><table><tr><td colspan="2">d</td></tr></table>', has: ['<h2>T</h2>', '<strong>s</strong>', '<em>e</em>', '<code>c</code>', '<ul><li>one</li></ul>', '<blockquote>q</blockquote>', '<pre>p</pre>', '<td colspan="2">d</td>'], hasNot: [] },
];
