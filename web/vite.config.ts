import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';

// Prints the size of the JavaScript the build wrote, so a growing bundle is
// noticed at once. The budget is for the JavaScript a first visit loads.
function bundleSizeReport(budgetKb: number): Plugin {
  return {
    name: 'kivora-bundle-size',
    apply: 'build',
    generateBundle(_options, bundle) {
      let entry = 0;
      let total = 0;
      let css = 0;
      let defaultLocale = 0;
      const lines: string[] = [];
      for (const file of Object.values(bundle)) {
        if (file.type === 'chunk') {
          const size = Buffer.byteLength(file.code, 'utf8');
          total += size;
          if (file.isEntry) entry += size;
          if (file.name === 'ru') defaultLocale = size;
          lines.push(`  ${file.fileName}  ${(size / 1024).toFixed(1)} KB${file.isEntry ? ' (entry)' : ''}`);
        } else if (file.fileName.endsWith('.css')) {
          css += typeof file.source === 'string' ? Buffer.byteLength(file.source) : file.source.byteLength;
        }
      }
      const kb = (n: number) => `${(n / 1024).toFixed(1)} KB`;
      const verdict = entry + defaultLocale <= budgetKb * 1024 ? 'within' : 'OVER';
      console.log(
        `\n[bundle] JavaScript: entry ${kb(entry)}, first start (entry + default dictionary) ` +
          `${kb(entry + defaultLocale)}, all chunks ${kb(total)}, CSS ${kb(css)} ` +
          `(${verdict} the ${budgetKb} KB budget, uncompressed)\n${lines.join('\n')}`,
      );
    },
  };
}

const serveTarget = process.env.KIVORA_SERVE;

export default defineConfig({
  base: process.env.KIVORA_BASE ?? '/',
  plugins: [preact(), bundleSizeReport(150)],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2022',
    reportCompressedSize: false,
  },
  server: {
    // The dictionaries live beside the core, outside this folder.
    fs: { allow: ['..'] },
    proxy: serveTarget ? { '/bridge': { target: serveTarget, ws: true, changeOrigin: true } } : {},
  },
});
